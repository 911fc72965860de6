// The emulator keeps to its root: its own directories are no buckets, links
// lead nowhere outside, its log is private, and a listen address other
// machines can reach is warned about.
#include "client.h"
#include "emulator/service.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace emutest;
using testsupport::Emulator;

namespace {

// A loopback port held by a listening socket of the test's own, so that an
// emulator asked to listen there cannot; the port, and the socket in *fd.
int holdLoopbackPort(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(EmulatorConfinement, ItsOwnDirectoriesAreNoBuckets) {
  // Run with --no-auth so that the 400 speaks of the bucket name and not of the login.
  Emulator emu({"--no-auth"});
  Client c(emu);
  for (std::string bucket : {".nimbra-tmp", ".nimbra-meta", ".nimbra-multi", ".hidden"}) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(c.request("PUT", "/" + bucket + "/x", {}, "planted").status, 400);
    EXPECT_EQ(c.request("GET", "/" + bucket + "/").status, 400);
    EXPECT_EQ(c.request("DELETE", "/" + bucket + "/x").status, 400);
    // The status alone would not show a file written before the refusal, so the disk is checked as
    // well.
    EXPECT_FALSE(testsupport::fileExists(emu.root() + "/" + bucket + "/x"));
  }
  // Names beginning with "." inside a bucket are ordinary names.
  EXPECT_EQ(c.request("PUT", "/testbucket/.gitignore", {}, "*.o\n").status, 200);
  EXPECT_EQ(c.request("GET", "/testbucket/.gitignore").body, "*.o\n");
}

TEST(EmulatorConfinement, LinksLeadNowhereOutsideTheRoot) {
  Emulator emu;
  Client c(emu);
  testsupport::TempDir outside;
  testsupport::writeFile(outside.file("secret"), "outside");
  const std::string bucket = emu.root() + "/testbucket";
  emu.putObject("testbucket", "/real/f", "inside");
  ASSERT_EQ(::symlink(outside.path().c_str(), (bucket + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), (bucket + "/outfile").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("new").c_str(), (bucket + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("real", (bucket + "/in").c_str()), 0);
  ASSERT_EQ(::symlink((bucket + "/real/f").c_str(), (bucket + "/infile").c_str()), 0);
  // Inside the root but out of the bucket: another bucket, the emulator's
  // own records.
  ASSERT_EQ(::mkdir((emu.root() + "/otherbucket").c_str(), 0755), 0);
  testsupport::writeFile(emu.root() + "/otherbucket/s", "another bucket's");
  ASSERT_EQ(::symlink((emu.root() + "/otherbucket").c_str(), (bucket + "/other").c_str()), 0);
  ASSERT_EQ(::symlink("../otherbucket/s", (bucket + "/otherfile").c_str()), 0);
  ASSERT_EQ(::symlink((emu.root() + "/.nimbra-meta").c_str(), (bucket + "/meta").c_str()), 0);

  struct Case {
    std::string method, path;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/testbucket/out/secret", {}, "", 403},
      {"HEAD", "/testbucket/outfile", {}, "", 403},
      {"GET", "/testbucket/out/", {}, "", 403},
      {"PUT", "/testbucket/out/new", {}, "planted", 403},
      {"PUT", "/testbucket/out/sub/new", {}, "planted", 403},
      {"PUT", "/testbucket/dangling", {}, "planted", 403},
      {"POST", "/testbucket/out/dir", {{"Folder", "true"}}, "", 403},
      {"PUT", "/testbucket/copied", {{"X-Nimbra-Copy-Source", "/testbucket/outfile"}}, "", 403},
      {"PUT", "/testbucket/moved", {{"X-Nimbra-Move-Source", "/testbucket/out/secret"}}, "", 403},
      {"DELETE", "/testbucket/out/secret", {}, "", 403},
      {"DELETE", "/testbucket/outfile", {}, "", 403},
      {"GET", "/testbucket/other/s", {}, "", 403},
      {"GET", "/testbucket/otherfile", {}, "", 403},
      {"PUT", "/testbucket/other/new", {}, "planted", 403},
      {"DELETE", "/testbucket/otherfile", {}, "", 403},
      {"GET", "/testbucket/meta/", {}, "", 403},
      {"PUT", "/testbucket/meta/planted", {}, "planted", 403},
      // Links placed by hand whose targets stay inside keep working.
      {"GET", "/testbucket/in/f", {}, "", 200},
      {"GET", "/testbucket/infile", {}, "", 200},
      {"PUT", "/testbucket/in/g", {}, "through a link", 200},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.method + " " + c2.path);
    auto r = c.request(c2.method, c2.path, c2.headers, c2.body);
    EXPECT_EQ(r.status, c2.status) << r.body;
  }
  EXPECT_EQ(testsupport::readFile(outside.file("secret")), "outside");
  EXPECT_FALSE(testsupport::fileExists(outside.file("new")));
  EXPECT_FALSE(testsupport::fileExists(outside.file("sub")));
  EXPECT_FALSE(testsupport::fileExists(outside.file("dir")));
  EXPECT_EQ(c.request("GET", "/testbucket/infile").body, "inside");
  EXPECT_EQ(testsupport::readFile(bucket + "/real/g"), "through a link");
  EXPECT_EQ(testsupport::readFile(emu.root() + "/otherbucket/s"), "another bucket's");
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/otherbucket/new"));
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/.nimbra-meta/planted"));
}

// --www serves its directory only: a link in it that leads out is refused.
TEST(EmulatorConfinement, WebFilesStayInTheirDirectory) {
  testsupport::TempDir www, outside;
  testsupport::writeFile(www.file("page"), "served");
  testsupport::writeFile(outside.file("secret"), "outside");
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), www.file("out").c_str()), 0);
  ASSERT_EQ(::symlink("page", www.file("in").c_str()), 0);
  Emulator emu({"--www", www.path()});
  Client c(emu);
  EXPECT_EQ(c.request("GET", "/_www/page").body, "served");
  EXPECT_EQ(c.request("GET", "/_www/in").body, "served");
  auto r = c.request("GET", "/_www/out");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("outside"), std::string::npos);
}

TEST(EmulatorConfinement, TheLogIsItsOwnersAlone) {
  Emulator emu;
  struct stat st {};
  ASSERT_EQ(::stat(emu.logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing log is made private too, and a link in its place is not
  // followed. The log is opened before the address is bound: a taken port
  // ends the run right after.
  testsupport::TempDir dir;
  int fd = -1;
  const int held = holdLoopbackPort(&fd);
  ASSERT_GT(held, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(held);
  auto start = [&](const std::string& log) {
    testsupport::RunOptions o;
    o.timeout_seconds = 20;
    return testsupport::run({testsupport::binDir() + "/nimbra-emulator", "--listen", listen, "--root", dir.path(),
                             "--user", "b:o:p", "--log", log},
                            o);
  };
  testsupport::writeFile(dir.file("old.log"), "");
  ASSERT_EQ(::chmod(dir.file("old.log").c_str(), 0644), 0);
  start(dir.file("old.log"));
  ASSERT_EQ(::stat(dir.file("old.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testsupport::writeFile(dir.file("victim"), "keep");
  ASSERT_EQ(::chmod(dir.file("victim").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link.log").c_str()), 0);
  auto r = start(dir.file("link.log"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot open the log"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::readFile(dir.file("victim")), "keep");
  ASSERT_EQ(::stat(dir.file("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::close(fd);
}

// The warning comes before the address is bound, so addresses this machine
// does not have show it without anything being served.
TEST(EmulatorConfinement, AListenAddressBeyondLoopbackIsWarnedAbout) {
  testsupport::TempDir root;
  int fd = -1;
  const int held = holdLoopbackPort(&fd);
  ASSERT_GT(held, 0);
  const std::string port = std::to_string(held);
  struct Case {
    std::string listen;
    bool warned;
  } cases[] = {
      {"192.0.2.1:0", true},  // a documentation address, on no machine
      {"192.0.2.1:" + port, true},
      {"127.0.0.1:" + port, false},  // the port is taken: nothing starts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    testsupport::RunOptions o;
    o.timeout_seconds = 20;
    auto r = testsupport::run(
        {testsupport::binDir() + "/nimbra-emulator", "--listen", c.listen, "--root", root.path(), "--user", "b:o:p"}, o);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string host = c.listen.substr(0, c.listen.find(':'));
    const std::string warning = "nimbra-emulator: warning: " + host +
                                " is not a loopback address: other machines may reach this test service, its plain "
                                "HTTP and its test logins\n";
    EXPECT_EQ(r.err.rfind(warning, 0) == 0, c.warned) << r.err;
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
  }
  ::close(fd);
  EXPECT_TRUE(emu::isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(emu::isLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(emu::isLoopbackHost("localhost"));
  EXPECT_TRUE(emu::isLoopbackHost("::1"));
  EXPECT_FALSE(emu::isLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(emu::isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(emu::isLoopbackHost("::"));
  EXPECT_FALSE(emu::isLoopbackHost("example.com"));
}

}  // namespace
