// upgrade: a copy of the built program upgrades itself from release files
// that the emulator serves under /_www/.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2e/harness.h"
#include "support/deadline.h"
#include "support/test_servers.h"

namespace {

// Copies the built program into a directory of its own, lets that copy upgrade itself from files
// the emulator serves, and checks what is installed afterwards. A test publishes a version, an
// executable and its digest, may then spoil one of them or add a fault, and calls upgrade, which
// marks the emulator's log and runs the copy. The command fetches VERSION first, then the
// executable, then the digest, and replaces itself when the digest matches. After a failure
// expectUnchanged compares the copy with the bytes saved in SetUp.
const std::string kName = "tesk-linux-amd64-";

// Each test gets fresh directories for the served files and the installed copy, so a replaced
// executable can't reach the next test.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<testsupport::Emulator>(std::vector<std::string>{"--www", www_.path()});
    char real[PATH_MAX];
    // The program's messages are compared with exe_, so the path is resolved first and has no
    // symbolic links left in it.
    ASSERT_NE(::realpath(inst_.path().c_str(), real), nullptr);
    exe_ = std::string(real) + "/tesk";
    // Kept in memory to put the executable back between rounds and to compare it after a failure.
    original_ = testsupport::readFile(e2e::teskPath());
    testsupport::writeFile(exe_, original_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(www_.file("softwares").c_str(), 0755), 0);
    // mkdir makes one level at a time, so softwares has to exist before this call.
    ASSERT_EQ(::mkdir(www_.file("softwares/tesk").c_str(), 0755), 0);
  }

  std::string base() const { return emu_->url() + "/_www"; }
  // binAddress and binFile name the same release file, once as the program downloads it and once
  // as the test writes it.
  std::string binAddress(const std::string& v) const { return base() + "/softwares/tesk/" + kName + v; }
  std::string binFile(const std::string& v) const { return www_.file("softwares/tesk/" + kName + v); }

  static std::string sha256(const std::string& path) {
    auto r = testsupport::run({"/usr/bin/sha256sum", path});
    // The digest is the first 64 characters of the tool's line; the file name follows. Using a
    // separate tool keeps the expected digest independent of the program under test.
    return r.out.substr(0, 64);
  }

  // Publishes version v with its digest file in the form sha256sum writes.
  void publish(const std::string& v, const std::string& content) {
    testsupport::writeFile(www_.file("VERSION"), v + "\n");
    testsupport::writeFile(binFile(v), content);
    // Written after the executable, because the digest is computed from the file on disk. A test
    // that changes the executable after publish leaves this digest as it was, which is how a
    // mismatch is made.
    testsupport::writeFile(binFile(v) + ".sha256", sha256(binFile(v)) + "  " + kName + v + "\n");
  }

  testsupport::RunResult upgrade(std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace keeps what the test has passed, so a test can redirect one address and leave the
    // others at their defaults.
    env.emplace("TESK_VERSION_URL", base() + "/VERSION");
    env.emplace("TESK_DOWNLOAD_URL", base());
    env.emplace("USERPROFILE", inst_.path());
    env.emplace("HOME", inst_.path());
    testsupport::RunOptions o;
    o.env = env;
    o.cwd = inst_.path();
    o.timeout_seconds = 50;
    emu_->mark();
    return testsupport::run({exe_, "upgrade"}, o);
  }

  void expectUnchanged(const std::string& what) {
    // Compared inside EXPECT_TRUE, so a failure doesn't print two whole executables.
    EXPECT_TRUE(testsupport::readFile(exe_) == original_) << what << ": the executable was changed";
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << what;
  }

  std::string heading(const std::string& latest) const {
    // Both lines are printed once the latest version is known, so output that starts with them
    // shows that the VERSION file was accepted. v0.3.8 is the version of the program under test.
    return "Find Latest Version: " + latest + "\nCurrent Version: v0.3.8\n";
  }

  // The directories are declared before the emulator, so they are destroyed after it and the
  // served files outlast the server.
  testsupport::TempDir www_, inst_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string exe_, original_;
};

TEST_F(Upgrade, TheSameVersionDownloadsNothing) {
  // Blanks, tabs and line ends around the name are ignored; each of these texts has to count as
  // the running version.
  for (std::string text : {"v0.3.8", "v0.3.8\n", " \tv0.3.8\r\n"}) {
    testsupport::writeFile(www_.file("VERSION"), text);
    auto r = upgrade();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, heading("v0.3.8"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::requests(emu_->logSinceMark()), std::vector<std::string>{"GET /_www/VERSION"});
    expectUnchanged(text);
  }
}

TEST_F(Upgrade, ReplacesTheExecutableWithThePublishedOne) {
  const std::string script = "#!/bin/sh\necho upgraded to v0.4.0\n";
  // The digest file as sha256sum writes it, bare with a line end, and bare.
  for (std::string form : {"sum", "line", "bare"}) {
    SCOPED_TRACE(form);
    // The round before has installed the script here, so the real program has to be put back
    // before it can upgrade again.
    testsupport::writeFile(exe_, original_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    publish("v0.4.0", script);
    std::string digest = sha256(binFile("v0.4.0"));
    // publish has already written the "sum" form; the other two forms overwrite it.
    if (form == "line") testsupport::writeFile(binFile("v0.4.0") + ".sha256", digest + "\n");
    if (form == "bare") testsupport::writeFile(binFile("v0.4.0") + ".sha256", digest);

    auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    // The address is printed without a line end, so the next message follows it directly. That
    // message names the version being replaced, not the new one.
    EXPECT_EQ(r.out, heading("v0.4.0") + binAddress("v0.4.0") + "Download Binary v0.3.8: OK\nChmod " + exe_ + ": OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::readFile(exe_), script);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(testsupport::fileExists(exe_ + ".upgrade"));
    // The order matters too: the executable is fetched before its digest, which the test that
    // holds the digest request relies on.
    EXPECT_EQ(e2e::requests(emu_->logSinceMark()),
              (std::vector<std::string>{"GET /_www/VERSION", "GET /_www/softwares/tesk/" + kName + "v0.4.0",
                                        "GET /_www/softwares/tesk/" + kName + "v0.4.0.sha256"}));
    // Starting the file proves that the result can be executed, beyond having the right bytes and
    // mode.
    EXPECT_EQ(testsupport::run({exe_}).out, "upgraded to v0.4.0\n");
  }
}

TEST_F(Upgrade, NothingUncheckedIsInstalled) {
  const std::string v = "v0.4.0";
  const std::string addr = binAddress(v);
  const std::string prefix = "Download Binary v0.3.8: ";
  const std::string malformed = prefix + "Digest " + addr + ".sha256: not a SHA-256 digest (64 lower-case hex digits)\n";
  // Every row starts from a correct release and spoils one thing in prepare. A "%s" in err stands
  // for the digest of the served file, which is filled in later.
  struct Case {
    std::string name;
    std::function<void()> prepare;  // after a correct publish
    std::string err;                // exact, or a prefix when it ends in "..."
  } cases[] = {
      {"executable missing", [&] { ::unlink(binFile(v).c_str()); }, prefix + "Download " + addr + " 404: {..."},
      {"digest missing", [&] { ::unlink((binFile(v) + ".sha256").c_str()); },
       prefix + "Download " + addr + ".sha256 404: {..."},
      {"digest of another file",
       [&] { testsupport::writeFile(binFile(v) + ".sha256", std::string(64, 'a') + "  " + kName + v + "\n"); },
       prefix + "Verify " + addr + ": SHA-256 %s of the download does not match the published " +
           std::string(64, 'a') + "\n"},
      {"upper-case digest",
       [&] {
         std::string d = sha256(binFile(v));
         // The cast keeps toupper within its allowed range, since a negative char would be
         // undefined. The digest's value stays right and only its letter case breaks the rule.
         for (auto& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
         testsupport::writeFile(binFile(v) + ".sha256", d + "\n");
       },
       malformed},
      {"short digest", [&] { testsupport::writeFile(binFile(v) + ".sha256", sha256(binFile(v)).substr(0, 63) + "\n"); },
       malformed},
      {"digest run on", [&] { testsupport::writeFile(binFile(v) + ".sha256", sha256(binFile(v)) + "0\n"); }, malformed},
      {"empty digest", [&] { testsupport::writeFile(binFile(v) + ".sha256", ""); }, malformed},
      {"download cut short", [&] { emu_->addFault("GET:/_www/softwares/tesk/" + kName + v + ":cut=10"); },
       prefix + "Download " + addr + ": copy ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(v, std::string(100000, 'x') + "\n");
    ::unlink((exe_ + ".upgrade").c_str());
    // Has to follow publish, which would otherwise write the spoiled file anew.
    c.prepare();
    auto r = upgrade();
    // Cleared in every round, so the fault of one row can't decide the result of the next.
    emu_->clearFaults();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, heading(v) + addr);  // the address waits for its message
    std::string want = c.err;
    // Filled in here because the file exists only after publish and prepare. The message has to
    // name the digest of what was downloaded, next to the published one.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, sha256(binFile(v)));
    // The length is tested first because subtracting 3 from a shorter string's unsigned size would
    // wrap around.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
      // The first line end is also the last character, so the open-ended part of the message stays
      // on one line.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, want);
    }
    EXPECT_FALSE(testsupport::fileExists(exe_ + ".upgrade"));  // every failure removes it
    expectUnchanged(c.name);
  }
}

TEST_F(Upgrade, VersionFileFailures) {
  const std::string url = base() + "/VERSION";
  const std::string invalid = "Find Latest Version: Get " + url +
                              ": not a version name (1 to 64 letters, digits, \".\", \"-\", \"_\" or \"+\")\n";
  // The name rows sit at or beyond the limits: 65 characters is one more than allowed. The long
  // file has 2000 blanks and 6 more characters, 2006 bytes, and is refused for its length although
  // trimming would leave a valid name.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no VERSION file
    std::string fault;
    std::string err;  // exact, or a prefix when it ends in "..."
    std::string versionURL = "";
  } cases[] = {
      {"missing", std::nullopt, "", "Find Latest Version: Get " + url + ": 404\n"},
      {"server error", "v0.4.0", "GET:/_www/VERSION:503", "Find Latest Version: Get " + url + ": 503\n"},
      {"unreachable", "v0.4.0", "", "Find Latest Version: GetVersion: Get \"http://127.0.0.1:1/VERSION\": ...",
       "http://127.0.0.1:1/VERSION"},
      {"cut short", "v0.4.0.1", "GET:/_www/VERSION:cut=4", "Find Latest Version: GetVersion: ..."},
      {"path in the name", "../../../etc/x", "", invalid},
      {"query in the name", "v1?x=1", "", invalid},
      {"blank inside", "v0.4.0 beta", "", invalid},
      {"empty", "\n", "", invalid},
      {"control character", "v0.4.0\x1b[2J", "", invalid},
      {"too long a name", std::string(65, '1'), "", invalid},
      {"too long a file", std::string(2000, ' ') + "v0.4.0", "",
       "Find Latest Version: Get " + url + ": longer than 1024 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(www_.file("VERSION").c_str());
    // The file of the row before was removed above, so a row without content really has no VERSION
    // file.
    if (c.content) testsupport::writeFile(www_.file("VERSION"), *c.content);
    if (!c.fault.empty()) emu_->addFault(c.fault);
    std::map<std::string, std::optional<std::string>> env;
    if (!c.versionURL.empty()) env["TESK_VERSION_URL"] = c.versionURL;
    auto r = upgrade(env);
    emu_->clearFaults();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    std::string want = c.err;
    // Every message in this table is longer than three characters, so the subtraction can't wrap.
    if (want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, want);
    }
    auto reqs = e2e::requests(emu_->logSinceMark());
    // At most one and not exactly one, because the "unreachable" row asks another port and leaves
    // the emulator's log empty.
    EXPECT_LE(reqs.size(), 1u);  // nothing was downloaded
    expectUnchanged(c.name);
  }
}

TEST_F(Upgrade, ATemporaryFileThatCannotBeCreated) {
  publish("v0.4.0", "new\n");
  // A directory at the temporary name can't be opened for writing or removed like a file, so
  // creating the download file has to fail.
  ASSERT_EQ(::mkdir((exe_ + ".upgrade").c_str(), 0755), 0);
  auto r = upgrade();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, heading("v0.4.0"));
  EXPECT_EQ(r.err, "Download Binary v0.3.8: Create " + exe_ + ".upgrade: Is a directory\n");
  // The temporary file is created before the download is asked for, so neither the executable's
  // address is printed nor its request sent.
  EXPECT_EQ(e2e::requests(emu_->logSinceMark()), std::vector<std::string>{"GET /_www/VERSION"});
  expectUnchanged("create");
}

// A download of many pieces is hashed whole: a change in its last byte alone
// is caught, and the unchanged file is installed.
TEST_F(Upgrade, EveryByteOfALargeDownloadIsChecked) {
  const std::string v = "v0.4.0";
  // The pattern adds 3,145,728 + 12,345 = 3,158,073 bytes, and the exit before it keeps a shell
  // from reading on into them.
  std::string content = "#!/bin/sh\necho large\nexit 0\n" + testsupport::pattern((3 << 20) + 12345);
  publish(v, content);
  std::string changed = content;
  // Flipping the lowest bit always gives a different byte and keeps the length, so the digest
  // alone can tell the two files apart.
  changed.back() = char(changed.back() ^ 1);
  // Replaces the executable after publish, so the digest file still belongs to the unchanged
  // content.
  testsupport::writeFile(binFile(v), changed);
  auto r = upgrade();
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("does not match the published"), std::string::npos) << r.err;
  expectUnchanged("last byte");
  EXPECT_FALSE(testsupport::fileExists(exe_ + ".upgrade"));

  publish(v, content);
  r = upgrade();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::readFile(exe_) == content);
}

// Whatever is at the temporary name beforehand goes; the download lands in
// a new file of this run's own.
TEST_F(Upgrade, WhatIsAtTheTemporaryNameIsReplacedNotReused) {
  const std::string script = "#!/bin/sh\necho upgraded\n";
  const std::string tmp = exe_ + ".upgrade";
  testsupport::TempDir other;

  // A link planted at the name: its target is neither written nor installed.
  const std::string victim = other.file("victim");
  testsupport::writeFile(victim, "victim's data\n");
  // An unusual mode for a program, so that a chmod which followed the link to its target would
  // show.
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  publish("v0.4.0", script);
  auto r = upgrade();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(victim), "victim's data\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // lstat looks at the name itself; stat would follow a link and report the target as a regular
  // file.
  ASSERT_EQ(::lstat(exe_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the executable is a link";
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testsupport::readFile(exe_), script);
  // lstat has to fail here, which rules out even a link whose target is gone.
  EXPECT_NE(::lstat(tmp.c_str(), &st), 0);

  // A file left by an earlier run, writable by all and still open elsewhere:
  // the installed program is not that file.
  testsupport::writeFile(exe_, original_);
  ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
  testsupport::writeFile(tmp, "half of an earlier download");
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  // The open descriptor keeps the old file in existence after its name is gone. Its inode number
  // can't be given to a new file meanwhile, so comparing the numbers below is meaningful.
  int held = ::open(tmp.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  r = upgrade();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(exe_), script);
  struct stat heldSt {};
  ASSERT_EQ(::fstat(held, &heldSt), 0);
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_NE(heldSt.st_ino, st.st_ino) << "the installed program is the leftover file";
  // Writing through the old descriptor changes the leftover file, and the installed program has to
  // stay as it is.
  ASSERT_EQ(::pwrite(held, "#!/bin/sh\necho mine\n", 21, 0), 21);
  ::close(held);
  EXPECT_EQ(testsupport::readFile(exe_), script);
  EXPECT_FALSE(testsupport::fileExists(tmp));
}

// The digest checked is that of the bytes the download wrote, not of what
// the temporary name holds by the time of the check; the file is its
// owner's alone meanwhile.
TEST_F(Upgrade, TheDigestIsOfTheBytesWritten) {
  const std::string v = "v0.4.0";
  const std::string tmp = exe_ + ".upgrade";
  const std::string published = "#!/bin/sh\necho published\n";
  publish(v, published);
  // The server sends other bytes than those the digest was made of.
  testsupport::writeFile(binFile(v), "#!/bin/sh\necho changed on the way\n");
  testsupport::TempDir other;
  testsupport::writeFile(other.file("good"), published);
  // Holds the digest's answer back, which stops the upgrade between the finished download and the
  // check.
  emu_->addFault("GET:/_www/softwares/tesk/" + kName + v + ".sha256:hold");

  // upgrade blocks until the program ends, so it runs on a thread of its own while this one swaps
  // the file. If an assertion returns early, the future's destructor still waits for that run.
  auto run = std::async(std::launch::async, [&] { return upgrade(); });
  // Once the executable was served, the name is replaced by a file holding
  // the published bytes while the digest is held on its way.
  ASSERT_TRUE(testsupport::waitUntil([&] { return emu_->heldRequests() == 1; }, "the digest's request"));
  const std::string binRequest = "GET /_www/softwares/tesk/" + kName + v;
  bool served = false;
  for (const auto& q : e2e::requests(emu_->log())) served |= q == binRequest;
  EXPECT_TRUE(served);
  struct stat st {};
  // From here to the release the checks are EXPECT and not ASSERT, so a failure can't leave the
  // test with the request still held.
  EXPECT_EQ(::lstat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // rename swaps the file in one step. A check that read the temporary name again would now find
  // the published bytes and wrongly pass.
  EXPECT_EQ(::rename(other.file("good").c_str(), tmp.c_str()), 0);
  emu_->release();
  auto r = run.get();
  emu_->clearFaults();
  EXPECT_EQ(r.status, 255);
  // Taken from the served file, which holds the changed bytes; the message has to name this digest
  // and not that of the file swapped in.
  const std::string digest = sha256(binFile(v));
  EXPECT_EQ(r.err.rfind("Download Binary v0.3.8: Verify " + binAddress(v) + ": SHA-256 " + digest +
                            " of the download does not match the published ",
                        0),
            0u)
      << r.err;
  expectUnchanged("digest");
}

// No step of an upgrade leaves HTTPS for plain HTTP: neither the VERSION
// file nor the download follows such a redirect.
TEST_F(Upgrade, NoRedirectFromHTTPSToPlainHTTP) {
  testsupport::TestCertificates certs;
  // The lambda is called on the spot to add the --www option to the certificate arguments. Both
  // emulators serve the same directory, so a single publish fills both.
  testsupport::Emulator tls([&] {
    auto a = certs.emulatorArgs();
    a.insert(a.end(), {"--www", www_.path()});
    return a;
  }());
  const std::string tlsBase = "https://127.0.0.1:" + std::to_string(tls.port()) + "/_www";
  // Answers over HTTPS with a redirect to the plain emulator, where the same files exist. A client
  // that followed it would succeed, so the refusal has to come from the program.
  testsupport::HttpsRedirector redirector(certs, base());  // to the plain emulator
  const std::string v = "v0.4.0";
  publish(v, "#!/bin/sh\necho in the clear\n");
  const std::string refused = "\": redirect to \"";
  const std::string why = "\" refused: it leaves HTTPS for plain HTTP\n";
  const std::string binPath = "/softwares/tesk/" + kName + v;

  // SSL_CERT_FILE makes the program accept the test authority's certificates; without it the
  // connection would fail before any redirect was seen.
  auto r = upgrade({{"SSL_CERT_FILE", certs.caFile()}, {"TESK_VERSION_URL", redirector.url("/VERSION")}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Find Latest Version: GetVersion: Get \"" + redirector.url("/VERSION") + refused + base() +
                       "/VERSION" + why);
  // The plain emulator has to stay untouched: the redirect is refused before a request goes out.
  EXPECT_TRUE(emu_->logSinceMark().empty());
  expectUnchanged("VERSION");

  // VERSION now comes straight from the HTTPS emulator, so the run gets as far as the download and
  // meets the redirect there.
  r = upgrade({{"SSL_CERT_FILE", certs.caFile()},
               {"TESK_VERSION_URL", tlsBase + "/VERSION"},
               {"TESK_DOWNLOAD_URL", redirector.url("")}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, heading(v) + redirector.url(binPath));
  EXPECT_EQ(r.err, "Download Binary v0.3.8: Download " + redirector.url(binPath) + ": Get \"" +
                       redirector.url(binPath) + refused + base() + binPath + why);
  EXPECT_TRUE(emu_->logSinceMark().empty());
  // Covers both runs: one request each, and none for the digest, since the download before it has
  // failed.
  EXPECT_EQ(redirector.requests(), (std::vector<std::string>{"GET /VERSION", "GET " + binPath}));
  EXPECT_FALSE(testsupport::fileExists(exe_ + ".upgrade"));
  expectUnchanged("download");
}

}  // namespace
