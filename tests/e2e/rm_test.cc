// rm against the emulator: what is removed, in which order, and how
// failures end the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "e2e/fixture.h"

namespace {

class Remove : public e2e::Fixture {
 protected:
  // The DELETE requests since the mark, as object paths. The emulator logs
  // a request before the last byte of its answer leaves; the wait covers a
  // request whose answer was cut short.
  std::vector<std::string> deletes(size_t atLeast = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const auto& e : emu_->logSinceMark())
        if (e.value("method", "") == "DELETE") out.push_back(e.value("target", "").substr(11));  // "/testbucket"
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

using Paths = std::vector<std::string>;

TEST_F(Remove, DirectoryDepthFirstInListingOrder) {
  put("a/f");
  put("a/x/g");
  emu_->mark();
  auto r = tesk({"rm", "-d", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "DELETE /a/f OK\nDELETE /a/x/g OK\nDELETE /a/x OK\nDELETE /a OK\n");
  EXPECT_EQ(deletes(4), (Paths{"/a/f", "/a/x/g", "/a/x", "/a"}));
  EXPECT_FALSE(exists("a"));
}

TEST_F(Remove, RefusalsAndMissingPaths) {
  put("dir/f");
  put("file.txt");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"rm", "dir"}, 255, "", "rm: cannot remove /dir: Is a directory, add -d/-a flag\n"},
      {{"rm", "nothing"}, 255, "", "rm: cannot remove /nothing: No such file or directory\n"},
      {{"rm", "-a", "nothing"}, 255, "", "rm: cannot remove /nothing: No such file or directory\n"},
      {{"rm", "-d", "file.txt"}, 0, "", ""},  // directories only: a file is left alone
      {{"rm", "file.txt/*"}, 0, "", ""},    // a pattern selects inside a directory, never the file
      {{"rm", "-a", "file.txt/*"}, 0, "", ""},
      {{"rm", "--mtime", "3d", "dir"}, 2, "", "rm dir: parse mtime: not a whole number of days: \"3d\"\n"},
      {{"rm", "--mtime", "+1", "file.txt"}, 0, "", ""},  // too new for the filter
  };
  for (const auto& c : cases) {
    emu_->mark();
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(deletes(), Paths{}) << c.args[1];
  }
  EXPECT_TRUE(exists("dir/f"));
  EXPECT_TRUE(exists("file.txt"));
}

// A time filter with a directory and no pattern would remove the whole
// directory, new files included: refused before any listing or deletion,
// and without any request when the path names a directory by its form.
TEST_F(Remove, ATimeFilterOnAWholeDirectoryIsRefused) {
  put("r/mt/new.txt");
  ASSERT_EQ(tesk({"cd", "/r"}).status, 0);
  auto refusal = [](const std::string& dir) {
    return "rm: cannot remove " + dir + ": Is a directory, and --mtime selects only files or the entries of a " +
           "pattern; use " + (dir.back() == '/' ? dir : dir + "/") + "* with --mtime to remove its old entries\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool noRequest;  // refused from the path's form alone
  } cases[] = {
      {{"-a", "--mtime", "+100", "/r/mt"}, "/r/mt", false},
      {{"-a", "--mtime", "-1", "mt"}, "/r/mt", false},
      {{"-d", "--mtime", "+100", "/r/mt"}, "/r/mt", false},
      {{"--mtime", "+100", "/r/mt"}, "/r/mt", false},
      {{"-d", "--mtime", "+100", "/r/gone"}, "/r/gone", false},  // -d takes a missing path for a directory
      {{"-a", "--mtime", "+100", "/r/mt/"}, "/r/mt/", true},
      {{"-a", "--mtime", "+100", "."}, "/r", true},
      {{"-a", "--mtime", "+100", "/"}, "/", true},
      {{"-a", "--mtime", "+100"}, "/r", true},  // the working directory
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"rm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    emu_->mark();
    auto r = tesk(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(c.dir));
    auto reqs = e2e::actionRequests(logSinceMark(1));
    if (c.noRequest) {
      EXPECT_EQ(reqs, std::vector<std::string>{});
    } else {
      for (const auto& q : reqs) EXPECT_EQ(q.rfind("HEAD ", 0), 0u) << q;  // no listing, no deletion
    }
    EXPECT_TRUE(exists("r/mt/new.txt"));
  }
  // The way the message names: old entries only, the new file stays.
  emu_->mark();
  auto r = tesk({"rm", "-a", "--mtime", "+100", "/r/mt/*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(deletes(), Paths{});
  EXPECT_TRUE(exists("r/mt/new.txt"));
  r = tesk({"rm", "-a", "--mtime", "-1", "/r/mt/*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("r/mt/new.txt"));
  EXPECT_TRUE(exists("r/mt"));
}

TEST_F(Remove, MissingDirectoryWithDIsRemovedAlready) {
  emu_->mark();
  auto r = tesk({"rm", "-d", "gone"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DELETE /gone OK\n");
  auto reqs = e2e::requests(emu_->logSinceMark());
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET /testbucket/gone"), reqs.end());  // its listing
  EXPECT_EQ(deletes(1), Paths{"/gone"});
}

TEST_F(Remove, PatternsSelectDirectEntries) {
  struct Case {
    std::string flag;
    Paths removed;
  } cases[] = {
      {"", {"/d/1.txt"}},                                           // files only
      {"-d", {"/d/sub.txt"}},                                       // directories only, with their contents
      {"-a", {"/d/1.txt", "/d/sub.txt/inner", "/d/sub.txt"}},  // both
  };
  for (const auto& c : cases) {
    put("d/1.txt");
    put("d/2.log");
    put("d/keep/3.txt");
    put("d/sub.txt/inner");
    emu_->mark();
    std::vector<std::string> args{"rm"};
    if (!c.flag.empty()) args.push_back(c.flag);
    args.push_back("/d/*.txt");
    auto r = tesk(args);
    EXPECT_EQ(r.status, 0) << c.flag << r.err;
    Paths got = deletes(c.removed.size());
    if (c.flag == "-d") {
      // The directory's contents go first.
      EXPECT_EQ(got, (Paths{"/d/sub.txt/inner", "/d/sub.txt"}));
    } else {
      EXPECT_EQ(got, c.removed) << c.flag;
    }
    EXPECT_TRUE(exists("d/2.log"));
    EXPECT_TRUE(exists("d/keep/3.txt"));
    EXPECT_TRUE(exists("d"));
  }
}

TEST_F(Remove, AllOfTheWorkingDirectory) {
  put("w/f");
  put("w/s/g");
  put("other");
  ASSERT_EQ(tesk({"cd", "w"}).status, 0);
  emu_->mark();
  auto r = tesk({"rm", "-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(deletes(4), (Paths{"/w/f", "/w/s/g", "/w/s", "/w"}));
  EXPECT_TRUE(exists("other"));
}

TEST_F(Remove, AsyncQuietAndAFile) {
  put("one.txt");
  put("two.txt");
  emu_->mark();
  auto r = tesk({"rm", "--async", "one.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DELETE /one.txt OK\n");
  ASSERT_EQ(deletes(1), Paths{"/one.txt"});
  auto log = emu_->logSinceMark();
  bool async = false;
  for (const auto& e : log) {
    if (e.value("method", "") != "DELETE") continue;
    for (auto& [k, v] : e["headers"].items())
      if ((k == "x-nimbra-async" || k == "X-Nimbra-Async") && v == "true") async = true;
  }
  EXPECT_TRUE(async);

  auto q = tesk({"-q", "rm", "two.txt"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.err, "");
  EXPECT_FALSE(exists("two.txt"));
}

TEST_F(Remove, AFailedDeletionIsReportedAndTheRestGoesOn) {
  put("d/a.txt");
  put("d/b.txt");
  put("d/c.txt");
  emu_->addFault("DELETE:/testbucket/d/b.txt:500");
  for (bool quiet : {false, true}) {
    emu_->mark();
    std::vector<std::string> args{"rm", "-a", "d"};
    if (quiet) args.insert(args.begin(), "-q");
    auto r = tesk(args);
    EXPECT_EQ(r.status, 255);
    if (quiet) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, "DELETE /d/a.txt OK\nDELETE /d/c.txt OK\n");
    }
    // The directory's own deletion is still attempted (and refused: b.txt stays).
    EXPECT_EQ(r.err.rfind("DELETE /d/b.txt FAIL delete error: status=500", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nDELETE /d FAIL delete error: status=409"), std::string::npos) << r.err;
    EXPECT_TRUE(exists("d/b.txt"));
    EXPECT_FALSE(exists("d/a.txt"));
    EXPECT_FALSE(exists("d/c.txt"));
    emu_->addFault("DELETE:/testbucket/d/b.txt:500");
    put("d/a.txt");
    put("d/c.txt");
  }
}

// A refused listing below the target ends the run: what came before it is
// removed, nothing after it, and no directory whose listing was cut short.
TEST_F(Remove, ARefusedListingEndsTheRunAtOnce) {
  for (const char* f : {"r/a.txt", "r/sub/x", "r/z1", "r/z2", "r/z3"}) put(f);
  emu_->addFault("GET:/testbucket/r/sub:403:0");
  emu_->mark();
  auto r = tesk({"rm", "-a", "/r"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "DELETE /r/a.txt OK\n");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("ls /r/sub: ", 0), 0u) << r.err;
  Paths sent;
  for (const auto& e : settledLog())
    if (e.value("method", "") == "DELETE") sent.push_back(e.value("target", ""));
  EXPECT_EQ(sent, Paths{"/testbucket/r/a.txt"});
  for (const char* f : {"r/sub/x", "r/z1", "r/z2", "r/z3"}) EXPECT_TRUE(exists(f)) << f;
}

}  // namespace
