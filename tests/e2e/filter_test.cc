// --exclude and --include on the transfer commands against the emulator: what
// is sent, fetched, recorded and removed, and, from the request log, that a
// directory left out is never listed nor anything below it asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e/fixture.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testsupport::fileExists;

class Filters : public e2e::Fixture {
 protected:
  // Requests of the run since the mark, the login check left out.
  Strings sent() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Strings out;
    for (const auto& r : e2e::requests(logSinceMark())) {
      if (r.find("?usage") == std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Fails for every request whose target lies at or below the remote path.
  void noneBelow(const Strings& reqs, const std::string& remote) const {
    const std::string target = "/" + user().bucket + remote;
    for (const auto& r : reqs) {
      const std::string t = r.substr(r.find(' ') + 1);
      EXPECT_FALSE(t == target || t.rfind(target + "/", 0) == 0 || t.rfind(target + "?", 0) == 0)
          << r << " reaches " << remote;
    }
  }
  // The files below a local directory, as paths relative to it.
  static std::set<std::string> filesBelow(const std::string& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
  }
  std::set<std::string> storedBelow(const std::string& remote) const { return filesBelow(stored(remote)); }

  // A local tree with build output, a cache and sources. build holds a link
  // back to the tree: walking into it would be reported as a failure.
  void localTree(const std::string& root) {
    for (const char* f : {"a.c", "a.o", "README", "build/x.c", "build/deep/y.c", "src/b.c", "src/b.o", "src/cache/z.c",
                          "cache/w.c"}) {
      testsupport::writeFile(root + "/" + f, std::string("local ") + f);
    }
    ASSERT_EQ(::symlink(root.c_str(), (root + "/build/loop").c_str()), 0);
  }

  testsupport::TempDir dir_;
};

TEST_F(Filters, PutLeavesOutWhatTheRulesExclude) {
  const std::string tree = dir_.file("tree");
  localTree(tree);
  emu_->mark();
  auto r = tesk({"put", tree, "/p", "--exclude", "*.o", "-exclude=build", "--exclude", "src/cache"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(storedBelow("p"), (std::set<std::string>{"a.c", "README", "src/b.c", "cache/w.c"}));
  const Strings reqs = sent();
  noneBelow(reqs, "/p/build");
  noneBelow(reqs, "/p/src/cache");
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "POST /testbucket/p/cache"), reqs.end());  // a name rule with "/" only
}

TEST_F(Filters, UploadFiltersItsTreesAndSendsNamedFiles) {
  const std::string tree = dir_.file("tree");
  localTree(tree);
  const std::string named = dir_.file("named.o");
  testsupport::writeFile(named, "named");
  emu_->mark();
  // In order: build out, every other directory in, C sources in, the rest
  // out. A file named on the command line goes whatever the rules.
  auto r = tesk({"upload", "--remote", "/u", tree, named, "--exclude", "build", "--include", "*/", "--include", "*.c",
                 "--exclude", "*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(storedBelow("u"), (std::set<std::string>{"named.o", "tree/a.c", "tree/src/b.c", "tree/src/cache/z.c",
                                                     "tree/cache/w.c"}));
  noneBelow(sent(), "/u/tree/build");
}

TEST_F(Filters, GetOfADirectoryNeverListsAnExcludedDirectory) {
  for (const char* f : {"a.c", "a.o", "build/x.c", "build/deep/y.c", "src/b.c", "src/b.o", "src/cache/z.c"}) {
    put(std::string("d/") + f);
  }
  const std::string out = dir_.file("out");
  emu_->mark();
  auto r = tesk({"get", "/d", out, "--exclude", "build", "--exclude", "*.o", "--exclude", "src/cache"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(filesBelow(out), (std::set<std::string>{"a.c", "src/b.c"}));
  EXPECT_FALSE(fs::exists(out + "/build"));
  const Strings reqs = sent();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET /testbucket/d/src"), reqs.end()) << "src is listed";
  noneBelow(reqs, "/d/build");
  noneBelow(reqs, "/d/src/cache");
  noneBelow(reqs, "/d/a.o");

  // The name-range mode: a listed level's entries are tested from the
  // listed directory too.
  const std::string ranged = dir_.file("ranged");
  emu_->mark();
  r = tesk({"get", "--start", "a", "/d", ranged + "/", "--exclude", "/src", "--exclude", "*.o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(filesBelow(ranged), (std::set<std::string>{"a.c", "build/x.c", "build/deep/y.c"}));
  noneBelow(sent(), "/d/src");
}

class SyncFilters : public Filters {
 protected:
  testsupport::RunResult sync(Strings extra) {
    Strings args{"sync", tree_, "/s"};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_->mark();
    return tesk(args);
  }
  std::string tree_ = dir_.file("tree");
};

TEST_F(SyncFilters, SendsNothingExcludedAndDeleteKeepsIt) {
  localTree(tree_);
  auto first = sync({"--exclude", "build", "--exclude", "*.o"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(storedBelow("s"), (std::set<std::string>{"a.c", "README", "src/b.c", "src/cache/z.c", "cache/w.c"}));
  EXPECT_EQ(first.out.find(tree_ + "/build"), std::string::npos) << first.out;
  noneBelow(sent(), "/s/build");

  // Without the rules the rest goes too, and everything is recorded.
  ASSERT_EQ(::unlink((tree_ + "/build/loop").c_str()), 0);
  auto all = sync({});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(storedBelow("s").size(), 9u);

  // Removed locally while left out: --delete keeps them on the service and
  // in the records; a vanished directory that the rules let through goes,
  // except what the rules leave out inside it.
  fs::remove_all(tree_ + "/build");
  fs::remove(tree_ + "/a.o");
  put("s/src/cache/remote-only.o");
  fs::remove_all(tree_ + "/src");
  auto kept = sync({"--delete", "--exclude", "build", "--exclude", "*.o"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(storedBelow("s"), (std::set<std::string>{"a.c", "a.o", "README", "build/x.c", "build/deep/y.c", "src/b.o",
                                                     "src/cache/remote-only.o", "cache/w.c"}));
  EXPECT_NE(kept.out.find("DELETE /s/src/b.c OK"), std::string::npos) << kept.out;
  EXPECT_EQ(kept.out.find("DELETE /s/src OK"), std::string::npos) << kept.out;
  const Strings reqs = sent();
  noneBelow(reqs, "/s/build");
  noneBelow(reqs, "/s/a.o");
  noneBelow(reqs, "/s/src/b.o");

  // The records still list them: a run without the rules removes them now,
  // src too (it stays listed while what the rules left in it is there).
  auto later = sync({"--delete"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(storedBelow("s"), (std::set<std::string>{"a.c", "README", "cache/w.c"}));
  EXPECT_NE(later.out.find("DELETE /s/src/cache/remote-only.o OK"), std::string::npos) << later.out;
  EXPECT_NE(later.out.find("DELETE /s/build/deep/y.c OK"), std::string::npos) << later.out;
  EXPECT_NE(later.out.find("DELETE /s/a.o OK"), std::string::npos) << later.out;
}

// Rules from files take the place of their option among the others; blank
// lines and "#" lines are skipped, "\r\n" ends a line like "\n". The same
// rules leave the same entries out of get, put, upload and sync.
TEST_F(Filters, RuleFilesTakeTheirPlaceInTheOrder) {
  const std::string tree = dir_.file("tree");
  localTree(tree);
  testsupport::writeFile(tree + "/keep.o", "kept");
  ASSERT_EQ(::unlink((tree + "/build/loop").c_str()), 0);
  const std::string incl = dir_.file("incl.txt"), excl = dir_.file("excl.txt");
  testsupport::writeFile(incl, "keep.o\n");
  testsupport::writeFile(excl, "# build output\n\n*.o\r\n   \nbuild\n#cache\n");
  const Strings rules{"--include-from", incl, "--exclude-from", excl, "--exclude", "cache/"};
  const std::set<std::string> want{"README", "a.c", "keep.o", "src/b.c"};
  struct Case {
    const char* name;
    Strings args;
    std::string remote;
  } cases[] = {
      {"put", {"put", tree, "/p"}, "p"},
      {"upload", {"upload", "--remote", "/u", tree}, "u/tree"},
      {"sync", {"sync", tree, "/s"}, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings args = c.args;
    args.insert(args.end(), rules.begin(), rules.end());
    auto r = tesk(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(storedBelow(c.remote), want);
  }
  // Placed after the exclude rules, the include rule comes too late.
  auto late = tesk({"put", tree, "/late", "--exclude-from", excl, "--include-from", incl});
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(storedBelow("late").count("keep.o"), 0u);

  const std::string out = dir_.file("out");
  Strings get{"get", "/p", out, "--include", "*", "--exclude-from", excl};  // "*" takes all: nothing left out
  auto r = tesk(get);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(filesBelow(out), want);
  get = {"get", "/s", dir_.file("out2")};
  get.insert(get.end(), rules.begin(), rules.end());
  put("s/z.o");
  r = tesk(get);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(filesBelow(dir_.file("out2")), want);
}

// A rule that cannot be compiled, or a rule file that cannot be read, is a
// usage error named in the message, before anything is sent; "*" and "?"
// match a backslash in a rule, so no such name slips through.
TEST_F(Filters, MalformedRulesAreRefusedAndBackslashesAreOrdinary) {
  const std::string tree = dir_.file("tree");
  testsupport::writeFile(tree + "/[draft", "draft");
  testsupport::writeFile(tree + "/server\\key.pem", "secret");
  testsupport::writeFile(tree + "/notes", "n");
  const std::string bad = dir_.file("bad.txt");
  testsupport::writeFile(bad, "ok\n[oops\n");
  struct Case {
    Strings args;
    std::string why;
  } cases[] = {
      {{"put", tree, "/x", "--exclude", "[draft"}, "--exclude '[draft': not a valid pattern"},
      {{"sync", tree, "/x", "--include", "a[]"}, "--include 'a[]': not a valid pattern"},
      {{"upload", "--remote", "/x", tree, "--exclude-from", bad}, "--exclude '[oops' (from " + bad + "): not a valid pattern"},
      {{"get", "/x", dir_.file("o"), "--include-from", dir_.file("none")},
       "--include-from " + dir_.file("none") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    emu_->mark();
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("Incorrect Usage: " + c.why, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Run 'tesk help " + c.args[0] + "' for usage."), std::string::npos) << r.err;
    EXPECT_EQ(sent(), Strings{});
  }
  EXPECT_FALSE(exists("x"));

  auto r = tesk({"put", tree, "/p", "--exclude", "*.pem", "--exclude", "[[]draft"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(storedBelow("p"), std::set<std::string>{"notes"});
}

}  // namespace
