// mv and cp against the emulator: where sources land, what is refused
// before anything changes, how a failed object leaves its source, and that
// no object's bytes pass through the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "e2e/fixture.h"

namespace {

using CopyLines = std::vector<std::string>;

CopyLines sortedCopyLines(const std::string& text) {
  CopyLines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

class MoveCopy : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.faults = true}; }
  void SetUp() override {
    e2e::Fixture::SetUp();
    put("a/f1", "one");
    put("a/sub/f2", "two");
    put("a/sub/deep/f3", "three");
    mkdir("a/empty");
    put("f.txt", "eff");
    put("g.txt", "gee");
    mkdir("d");
  }
  void mkdir(const std::string& path) { std::filesystem::create_directories(stored(path)); }
  std::string content(const std::string& path) { return testsupport::readFile(stored(path)); }
  // Every object under the bucket (directories with a trailing "/").
  std::set<std::string> objects() {
    std::set<std::string> out;
    const std::string root = stored("");
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      std::string rel = e.path().string().substr(root.size());
      if (rel.rfind(".", 0) == 0 || rel.find("/.") != std::string::npos) continue;  // the emulator's own
      out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
  }
  // Requests since the mark other than reads.
  std::vector<std::string> writes() { return e2e::writeRequests(settledLog()); }
  // The request log of a run moved no object bytes: no request carried a
  // body, every PUT named its source, and every GET was a listing.
  void expectNoBodies(const std::vector<nlohmann::json>& log, const char* sourceHeader) {
    for (const auto& e : log) {
      const std::string m = e.value("method", "");
      const auto& h = e["headers"];
      EXPECT_EQ(e.value("req_bytes", -1), 0) << e.dump();
      if (m == "PUT") {
        EXPECT_TRUE(h.contains(sourceHeader)) << e.dump();
      }
      if (m == "GET" && e.value("target", "").find("?usage") == std::string::npos) {
        EXPECT_EQ(h.value("X-Nimbra-Folder", ""), "true") << e.dump();
      }
      if (m == "DELETE") {
        EXPECT_EQ(h.value("x-nimbra-folder", h.value("X-Nimbra-Folder", "")), "true") << e.dump();
      }
    }
  }
};

TEST_F(MoveCopy, ATreeEntryByEntryOnTheService) {
  emu_->mark();
  auto r = tesk({"cp", "-w", "3", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedCopyLines(r.out), (CopyLines{"COPY /a/f1 /b/f1 OK", "COPY /a/sub/deep/f3 /b/sub/deep/f3 OK",
                                       "COPY /a/sub/f2 /b/sub/f2 OK"}));
  auto log = settledLog();
  expectNoBodies(log, "X-Nimbra-Copy-Source");
  EXPECT_EQ(content("b/sub/deep/f3"), "three");
  EXPECT_TRUE(std::filesystem::is_directory(stored("b/empty")));
  EXPECT_EQ(content("a/f1"), "one");  // a copy leaves its source

  emu_->mark();
  r = tesk({"mv", "b", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedCopyLines(r.out), (CopyLines{"MOVE /b/f1 /c/f1 OK", "MOVE /b/sub/deep/f3 /c/sub/deep/f3 OK",
                                       "MOVE /b/sub/f2 /c/sub/f2 OK"}));
  log = settledLog();
  expectNoBodies(log, "X-Nimbra-Move-Source");
  EXPECT_FALSE(exists("b"));  // emptied directories go last, the empty one too
  EXPECT_EQ(content("c/sub/f2"), "two");
  EXPECT_TRUE(std::filesystem::is_directory(stored("c/empty")));
  // Directories were removed deepest first, after every move.
  CopyLines deletes, order;
  for (const auto& e : log) {
    const std::string m = e.value("method", "");
    if (m == "PUT" && e["headers"].contains("X-Nimbra-Move-Source")) order.push_back("move");
    if (m == "DELETE") {
      deletes.push_back(e.value("target", ""));
      order.push_back("delete");
    }
  }
  EXPECT_EQ(std::count(order.begin(), order.end(), "move"), 3);
  EXPECT_TRUE(std::is_partitioned(order.begin(), order.end(), [](const std::string& s) { return s == "move"; }));
  ASSERT_EQ(deletes.size(), 4u);
  EXPECT_EQ(deletes.back(), "/testbucket/b");
  EXPECT_LT(std::find(deletes.begin(), deletes.end(), "/testbucket/b/sub/deep") - deletes.begin(),
            std::find(deletes.begin(), deletes.end(), "/testbucket/b/sub") - deletes.begin());
}

// The landing rule of get and put: into DST when it is absent, into
// DST/NAME when it is a directory (or named as one), several sources always
// into a directory.
TEST_F(MoveCopy, WhereSourcesLand) {
  // What each run adds: objects with their content, directories with "".
  using Added = std::map<std::string, std::string>;
  struct Case {
    CopyLines args;
    Added added;
  } cases[] = {
      {{"cp", "f.txt", "h.txt"}, {{"h.txt", "eff"}}},
      {{"cp", "f.txt", "d"}, {{"d/f.txt", "eff"}}},
      {{"cp", "/f.txt", "new/"}, {{"new/", ""}, {"new/f.txt", "eff"}}},
      {{"cp", "f.txt", "g.txt", "two"}, {{"two/", ""}, {"two/f.txt", "eff"}, {"two/g.txt", "gee"}}},
      {{"cp", "a/sub", "d"}, {{"d/sub/", ""}, {"d/sub/f2", "two"}, {"d/sub/deep/", ""}, {"d/sub/deep/f3", "three"}}},
      {{"cp", "a/sub", "fresh"}, {{"fresh/", ""}, {"fresh/f2", "two"}, {"fresh/deep/", ""}, {"fresh/deep/f3", "three"}}},
      {{"cp", "f.txt", "g.txt"}, {}},  // a file onto a file replaces it
  };
  for (const auto& c : cases) {
    const auto before = objects();
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    Added added;
    for (const auto& o : objects()) {
      if (!before.count(o)) added[o] = o.back() == '/' ? "" : content(o);
    }
    EXPECT_EQ(added, c.added) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(content("g.txt"), "eff");

  // A move relative to the working directory.
  ASSERT_EQ(tesk({"cd", "/a"}).status, 0);
  auto r = tesk({"mv", "f1", "/d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "MOVE /a/f1 /d/f1 OK\n");
  EXPECT_EQ(content("d/f1"), "one");
  EXPECT_FALSE(exists("a/f1"));
}

TEST_F(MoveCopy, RefusedBeforeAnythingChanges) {
  mkdir("d/f.txt");  // a directory where a file would land
  put("f2", "other");
  struct Case {
    CopyLines args;
    std::string err;
  } cases[] = {
      {{"mv", "f.txt", "/f.txt"}, "mv: /f.txt and /f.txt are the same\n"},
      {{"mv", "a", "/"}, "mv: /a and /a are the same\n"},
      {{"mv", "a", "a"}, "mv: cannot move directory /a into itself, /a/a\n"},
      {{"mv", "a", "a/sub"}, "mv: cannot move directory /a into itself, /a/sub/a\n"},
      {{"cp", "a", "a/new/x"}, "cp: cannot copy directory /a into itself, /a/new/x\n"},
      {{"mv", "f.txt", "d"}, "mv: cannot overwrite directory /d/f.txt with file /f.txt\n"},
      {{"cp", "a", "g.txt"}, "cp: cannot overwrite file /g.txt with directory /a\n"},
      {{"cp", "f.txt", "a", "g.txt"}, "cp: target /g.txt is not a directory\n"},
      {{"mv", "g.txt", "missing", "d"}, "mv: cannot stat /missing: No such file or directory\n"},
      {{"mv", "/", "d"}, "mv: cannot move the root directory\n"},
      // The second would replace what the first just wrote.
      {{"cp", "a/sub/f2", "/f2", "d"}, "cp: two sources would land on /d/f2\n"},
  };
  for (const auto& c : cases) {
    emu_->mark();
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 255) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(writes(), CopyLines{}) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(content("a/sub/f2"), "two");
  auto r = tesk({"mv", "a"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Incorrect Usage: missing destination after a\nRun 'tesk help mv' for usage.\n");
}

// One object that fails is reported and the rest goes on; its source stays,
// with every directory above it, while emptied directories go.
TEST_F(MoveCopy, AFailedObjectKeepsItsSource) {
  put("a/other/f4", "four");
  emu_->addFault("PUT:/testbucket/b/sub/f2:500:0");
  emu_->addFault("PUT:/testbucket/b/f1:503:1");  // once: tried again
  auto r = tesk({"mv", "a", "b"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("MOVE /a/sub/f2 /b/sub/f2 FAIL "), std::string::npos) << r.err;
  EXPECT_EQ(sortedCopyLines(r.out), (CopyLines{"MOVE /a/f1 /b/f1 OK", "MOVE /a/other/f4 /b/other/f4 OK",
                                       "MOVE /a/sub/deep/f3 /b/sub/deep/f3 OK"}));
  EXPECT_EQ(content("a/sub/f2"), "two");
  EXPECT_FALSE(exists("b/sub/f2"));
  EXPECT_EQ(content("b/f1"), "one");
  EXPECT_FALSE(exists("a/other"));
  EXPECT_FALSE(exists("a/sub/deep"));
  EXPECT_FALSE(exists("a/empty"));
  EXPECT_TRUE(exists("a/sub"));

  // A copy the same way: the failure is counted, the rest is copied.
  emu_->clearFaults();
  emu_->addFault("PUT:/testbucket/c/other/f4:403:0");
  r = tesk({"-q", "cp", "b", "c"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("COPY /b/other/f4 /c/other/f4 FAIL "), std::string::npos) << r.err;
  EXPECT_EQ(content("c/sub/deep/f3"), "three");
  EXPECT_FALSE(exists("c/other/f4"));
}

TEST_F(MoveCopy, DryRunAndRules) {
  put("a/x.o", "obj");
  emu_->mark();
  auto r = tesk({"mv", "-n", "-w", "4", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,  // one worker: listing order
            "MOVE /a/f1 /b/f1 OK (dry run)\nMOVE /a/sub/deep/f3 /b/sub/deep/f3 OK (dry run)\n"
            "MOVE /a/sub/f2 /b/sub/f2 OK (dry run)\nMOVE /a/x.o /b/x.o OK (dry run)\n");
  EXPECT_EQ(writes(), CopyLines{});
  EXPECT_FALSE(exists("b"));

  // What the rules leave out stays, with the directories above it.
  r = tesk({"mv", "--exclude", "*.o", "--exclude", "deep/", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sortedCopyLines(r.out), (CopyLines{"MOVE /a/f1 /b/f1 OK", "MOVE /a/sub/f2 /b/sub/f2 OK"}));
  EXPECT_EQ(content("a/x.o"), "obj");
  EXPECT_EQ(content("a/sub/deep/f3"), "three");
  EXPECT_FALSE(exists("a/empty"));
  EXPECT_FALSE(exists("b/x.o"));
  EXPECT_FALSE(exists("b/sub/deep"));
}

}  // namespace
