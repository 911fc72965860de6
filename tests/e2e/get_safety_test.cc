// What get must never do to the local side: destroy a copy before the
// answer is known good, write through a link out of the target, let several
// entries overwrite each other, or retry a local write failure with pauses.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/fixture.h"
#include "unit/nimbra/raw_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

// A local copy older than every object, so that a directory get fetches
// the object again from the start.
void makeStale(const std::string& path, const std::string& data) {
  writeFile(path, data);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
}

class GetSafety : public e2e::Fixture {
 protected:
  // Requests for an object's bytes since the mark.
  size_t dataGets(const std::string& object) {
    size_t n = 0;
    for (const auto& e : settledLog()) {
      n += e.value("method", "") == "GET" && e.value("target", "") == "/" + user().bucket + object;
    }
    return n;
  }
  testsupport::RunResult run(std::vector<std::string> args) {
    emu_->mark();
    return tesk(std::move(args));
  }
  std::string obj(const std::string& path) const { return "/" + user().bucket + "/" + path; }

  testsupport::TempDir local_;
};

// An entry deleted since the listing (404), or one whose every answer
// fails, leaves the existing local copy exactly as it was and creates
// nothing where there was none.
TEST_F(GetSafety, NoLocalCopyIsTouchedBeforeAGoodAnswer) {
  put("d/f001.bin", "first");
  put("d/f010.bin", "the object, newer and shorter");
  put("d/new.bin", "never there");
  put("d/z.bin", "zed");
  const std::string copy = "the user's copy of f010, which must survive";
  fs::create_directories(local_.file("out/d"));
  makeStale(local_.file("out/d/f010.bin"), copy);
  emu_->addFault("GET:" + obj("d/f010.bin") + ":404:0");
  emu_->addFault("GET:" + obj("d/new.bin") + ":404:0");
  auto r = run({"get", "/d", local_.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Gone since the listing: not a failure of the run, but said.
  EXPECT_NE(r.err.find("get /d/f010.bin: gone since the listing; not fetched\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("get /d/new.bin: gone since the listing; not fetched\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(readFile(local_.file("out/d/f010.bin")), copy);
  EXPECT_FALSE(fs::exists(local_.file("out/d/new.bin")));
  EXPECT_EQ(readFile(local_.file("out/d/f001.bin")), "first");
  EXPECT_EQ(readFile(local_.file("out/d/z.bin")), "zed");
  EXPECT_EQ(dataGets("/d/f010.bin"), 1u);

  // One file: an object gone between the lookup and the fetch, with and
  // without -c, keeps the copy and makes no new file.
  emu_->clearFaults();
  put("one.bin", "the object");
  writeFile(local_.file("one.bin"), "a copy");
  for (bool cont : {false, true}) {
    SCOPED_TRACE(cont ? "-c" : "fresh");
    emu_->addFault("GET:" + obj("one.bin") + ":404:0");
    std::vector<std::string> args = {"get", "/one.bin", local_.file("one.bin")};
    if (cont) args.insert(args.begin() + 1, "-c");
    r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("status=404"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(local_.file("one.bin")), "a copy");
    args.back() = local_.file("absent.bin");
    r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(fs::exists(local_.file("absent.bin")));
    emu_->clearFaults();
  }
  // -c still refuses a copy that is no prefix by length, and names it.
  writeFile(local_.file("one.bin"), "a copy longer than the object");
  r = run({"get", "-c", "/one.bin", local_.file("one.bin")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, local_.file("one.bin") + ": local file is larger than the remote object\n");
  EXPECT_EQ(readFile(local_.file("one.bin")), "a copy longer than the object");
  EXPECT_EQ(dataGets("/one.bin"), 0u);
}

// A service announcing a size below zero, for one file or in a listing:
// nothing is fetched or emptied, and the entry is not tried again.
TEST(GetSafetyHostile, NegativeSizeNeverEmptiesAFile) {
  const std::string listing =
      R"({"files":[{"type":"text/plain","name":"keep","length":-5,"last_modified":1}],)"
      R"("iter":"g2gCZAAEbmV4dGQAA2VvZg"})";
  rawtest::RawServer srv([&](const rawtest::RawRequest& q) {
    if (q.target.find("?usage") != std::string::npos) return rawtest::reply(200, "OK", "0");
    if (q.method == "HEAD" && q.target == "/tb/d") return rawtest::reply(200, "OK", "", {"x-nimbra-file-type: folder"});
    if (q.method == "HEAD") {
      return rawtest::reply(200, "OK", "", {"x-nimbra-file-type: file", "x-nimbra-file-size: -5"});
    }
    if (q.target.rfind("/tb/d?", 0) == 0 || q.target == "/tb/d") return rawtest::reply(200, "OK", listing);
    return rawtest::reply(200, "OK", "data");
  });
  // Tried again, the entry would pause five minutes at least, past the
  // run's time limit.
  e2e::Tesk tesk(srv.url(), {{"TESK_RETRY_UNIT_MS", "60000"}});
  ASSERT_EQ(tesk({"login", "tb", "op", "password1"}).status, 0);
  testsupport::TempDir dir;
  writeFile(dir.file("keep"), "keep me");
  fs::create_directories(dir.file("out/d"));
  writeFile(dir.file("out/d/keep"), "keep me too");
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string data;
    std::string reason;
  } cases[] = {
      {{"get", "/keep", dir.file("keep")}, dir.file("keep"), "keep me", "object size is negative"},
      {{"get", "-c", "/keep", dir.file("keep")}, dir.file("keep"), "keep me", "object size is negative"},
      // In a listing the whole page is malformed.
      {{"get", "/d", dir.file("out")}, dir.file("out/d/keep"), "keep me too",
       "cannot decode listing page: an entry has a negative \"length\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(readFile(c.file), c.data);
  }
  for (const auto& q : srv.requests()) {
    if (q.method == "GET") {
      EXPECT_EQ(q.target.find("keep"), std::string::npos) << q.target;
    }
  }
}

// A listing page with one byte changed on the way: "length" or "type" no
// longer there. Nothing local is made (no empty file for a lost length, no
// 0-byte file in a folder's place), and the run fails.
TEST(GetSafetyHostile, AnEntryThatLostAMemberFetchesNothing) {
  struct Case {
    std::string entry, member;
  } cases[] = {
      {R"({"type":"text/plain","name":"a","lengtj":5,"last_modified":1})", "length"},
      {R"({"typu":"folder","name":"a","length":0,"last_modified":1})", "type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string listing = R"({"files":[)" + c.entry + R"(],"iter":"g2gCZAAEbmV4dGQAA2VvZg"})";
    rawtest::RawServer srv([&](const rawtest::RawRequest& q) {
      if (q.target.find("?usage") != std::string::npos) return rawtest::reply(200, "OK", "0");
      if (q.method == "HEAD" && q.target == "/tb/d") {
        return rawtest::reply(200, "OK", "", {"x-nimbra-file-type: folder"});
      }
      if (q.target == "/tb/d") return rawtest::reply(200, "OK", listing);
      if (q.target == "/tb/d/a") return rawtest::reply(200, "OK", "");
      return rawtest::reply(404, "Not Found", "");
    });
    e2e::Tesk tesk(srv.url());
    ASSERT_EQ(tesk({"login", "tb", "op", "password1"}).status, 0);
    testsupport::TempDir dir;
    auto r = tesk({"get", "/d", dir.file("out")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("cannot decode listing page: an entry has no \"" + c.member + "\""), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out/a")));
  }
}

// Links in the target: a file is never written through one, a directory
// link is followed only while its destination stays inside the target.
TEST_F(GetSafety, NoWriteThroughALinkOutOfTheTarget) {
  put("d/a.txt", "a");
  put("d/evil", "EVIL");
  put("d/linkdir/planted.txt", "PLANTED");
  put("d/inlink/ok.txt", "ok");
  put("d/x.txt", "x");
  const std::string outside = local_.file("elsewhere");
  fs::create_directories(outside);
  writeFile(local_.file("victim.txt"), "victim");
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the local target goes last
    std::string target;
  } cases[] = {
      {"directory", {"get", "/d"}, "out"},
      {"wildcard", {"get", "/d/*"}, "out/d"},
      {"name range", {"get", "--start", "a", "/d"}, "out/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_.file("out"));
    fs::create_directories(local_.file("out/d"));
    fs::create_directories(local_.file("out/d/other"));
    fs::create_symlink(local_.file("victim.txt"), local_.file("out/d/evil"));
    fs::create_symlink(outside, local_.file("out/d/linkdir"));
    fs::create_symlink("other", local_.file("out/d/inlink"));
    auto args = c.args;
    args.push_back(local_.file(c.target));
    auto r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(readFile(local_.file("victim.txt")), "victim");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(local_.file("out/d/evil")));
    EXPECT_NE(r.err.find("get /d/evil: " + local_.file("out/d/evil") + " is a symbolic link; left alone"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(local_.file("out/d/linkdir") + " is a link that leads out of " + local_.file(c.target)),
              std::string::npos)
        << r.err;
    // The rest is fetched, a link that stays inside included.
    EXPECT_EQ(readFile(local_.file("out/d/a.txt")), "a");
    EXPECT_EQ(readFile(local_.file("out/d/x.txt")), "x");
    EXPECT_EQ(readFile(local_.file("out/d/other/ok.txt")), "ok");
  }

  // One file whose name is a link: refused, the link's target untouched.
  auto r = run({"get", "/d/evil", local_.file("out/d/evil")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, local_.file("out/d/evil") + " is a symbolic link; left alone\n");
  EXPECT_EQ(readFile(local_.file("victim.txt")), "victim");

  // The target the user named may itself be a link.
  fs::create_directories(local_.file("real"));
  fs::create_symlink(local_.file("real"), local_.file("named"));
  r = run({"get", "/d", local_.file("named")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(local_.file("real/d/linkdir/planted.txt")), "PLANTED");
  EXPECT_EQ(readFile(local_.file("real/d/evil")), "EVIL");
}

// Several entries (a name range, a pattern) go into a directory, made when
// absent; never one over the other into a file.
TEST_F(GetSafety, SeveralEntriesAlwaysGoIntoADirectory) {
  for (const char* n : {"a", "b", "c", "d"}) put(std::string("a/sub/") + n, n);
  put("a/sub/dir/e", "e");
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::vector<std::string> got;
  } cases[] = {
      {{"get", "--start", "b", "--end", "d", "/a/sub"}, "rng4", {"b", "c"}},
      {{"get", "--start", "c", "/a/sub"}, "rng5", {"c", "d", "dir/e"}},
      {{"get", "/a/sub/*"}, "pat", {"a", "b", "c", "d", "dir/e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto args = c.args;
    args.push_back(local_.file(c.target));
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::is_directory(local_.file(c.target)));
    for (const auto& g : c.got) EXPECT_EQ(readFile(local_.file(c.target + "/" + g)), g.substr(g.size() - 1)) << g;
  }
  // An existing file is no directory: refused, untouched.
  writeFile(local_.file("plain"), "plain");
  auto r = run({"get", "--start", "b", "/a/sub", local_.file("plain")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "get: " + local_.file("plain") + " Not a directory\n");
  EXPECT_EQ(readFile(local_.file("plain")), "plain");
}

// A mount made for one test, removed with it.
class Mount {
 public:
  ~Mount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  // Empty on success, else why not.
  std::string tmpfs(const std::string& target, const std::string& options) {
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::strerror(errno);
    target_ = target;
    return "";
  }
  std::string readOnlyBind(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::strerror(errno);
    target_ = target;
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::strerror(errno);
    }
    return "";
  }

 private:
  std::string target_;
};

// A local write failure fails its entry at once: one request per entry, no
// pauses (with the unit set here a pause outlasts the run's time limit),
// and once every worker stopped the final message counts what was not
// fetched.
TEST_F(GetSafety, LocalWriteFailuresFailAtOnceAndTheRestIsCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a full or read-only file system needs root";
  for (int i = 0; i < 12; ++i) put("d/f" + std::to_string(100 + i), std::string(200 * 1024, char('a' + i)));
  tesk_->setEnv("TESK_RETRY_UNIT_MS", "60000");
  struct Case {
    const char* name;
    std::string reason;  // the system's text
    bool readOnly;       // else full
  } cases[] = {{"read-only", "Read-only file system", true}, {"full", "No space left on device", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mnt = local_.file(c.name);
    fs::create_directories(mnt);
    Mount m;
    std::string why;
    if (c.readOnly) {
      fs::create_directories(local_.file("src/d"));
      why = m.readOnlyBind(local_.file("src"), mnt);
    } else {
      why = m.tmpfs(mnt, "size=64k");
      if (why.empty()) fs::create_directories(mnt + "/d");
    }
    if (!why.empty()) GTEST_SKIP() << "cannot mount: " << why;
    auto r = run({"get", "-w", "2", "/d", mnt});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("get /d: every worker gave up; 10 entries were not fetched\n"), std::string::npos) << r.err;
    size_t gets = 0;
    for (int i = 0; i < 12; ++i) gets += dataGets("/d/f" + std::to_string(100 + i));
    // One per worker: the bytes of each worker's first entry, never written.
    EXPECT_EQ(gets, 2u) << r.err;
  }
}

// A close that fails may have lost bytes reported written: the download
// fails with the close's message, for one file and for a directory.
TEST_F(GetSafety, AFailedCloseOfADownloadedFileFailsTheRun) {
  put("a.txt", "alpha");
  put("d/b.txt", "bravo");
  const std::string log = local_.file("closes.log");
  struct Case {
    std::string remote, local, file;
  } cases[] = {
      {"/a.txt", local_.file("one/a.txt"), local_.file("one/a.txt")},
      {"/d", local_.file("two"), local_.file("two/b.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    fs::create_directories(local_.file("one"));
    testsupport::RunOptions o;
    o.env = tesk_->env();
    o.env["LD_PRELOAD"] = TESK_CLOSE_FAULT_LIB;
    o.env["TESK_TEST_CLOSE_DIR"] = local_.path();
    o.env["TESK_TEST_CLOSE_FAIL"] = "1";
    o.env["TESK_TEST_CLOSE_LOG"] = log;
    o.cwd = tesk_->dir();
    o.timeout_seconds = 20;
    emu_->mark();
    auto r = testsupport::run({e2e::teskPath(), "get", c.remote, c.local}, o);
    if (!fileExists(log)) {
      GTEST_SKIP() << "this build does not hand close on to a preloaded library; the fault cannot be injected";
    }
    EXPECT_NE(readFile(log).find(c.file + "\n"), std::string::npos) << readFile(log);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("close"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    fs::remove(log);
  }
}

}  // namespace
