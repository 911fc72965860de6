// get --delete against the emulator: a directory download that removes what
// the service does not hold, never outside the tree it fetched, never what
// the rules leave out, and nothing at all when the listing is incomplete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "e2e/fixture.h"

namespace fs = std::filesystem;

namespace {

using MirrorNames = std::set<std::string>;

class GetDelete : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.faults = true}; }
  void SetUp() override {
    e2e::Fixture::SetUp();
    put("p/keep.txt", "keep");
    put("p/sub/s.txt", "ess");
    // The local side: `get /p BASE` fetches into BASE/p, which holds extras;
    // beside it, and outside BASE, what a mirror of /p must never touch.
    base_ = local_.file("backup");
    tree_ = base_ + "/p";
    fs::create_directories(tree_ + "/sub/gone/deeper");
    testsupport::writeFile(tree_ + "/old.txt", "o");
    testsupport::writeFile(tree_ + "/build.o", "kept by the rules");
    testsupport::writeFile(tree_ + "/sub/gone/deeper/x", "x");
    testsupport::writeFile(tree_ + "/sub/gone/y.o", "kept by the rules");
    testsupport::writeFile(base_ + "/sibling.txt", "beside the tree");
    testsupport::writeFile(local_.file("outside.txt"), "outside");
    fs::create_directories(local_.file("outdir"));
    testsupport::writeFile(local_.file("outdir/f"), "f");
    ASSERT_EQ(::symlink(local_.file("outside.txt").c_str(), (tree_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(local_.file("outdir").c_str(), (tree_ + "/dirlink").c_str()), 0);
  }
  MirrorNames localTree() {
    MirrorNames out;
    for (auto it = fs::recursive_directory_iterator(tree_); it != fs::recursive_directory_iterator(); ++it) {
      out.insert(it->path().string().substr(tree_.size() + 1));
    }
    return out;
  }
  void expectOutsideIntact() {
    EXPECT_EQ(testsupport::readFile(local_.file("outside.txt")), "outside");
    EXPECT_EQ(testsupport::readFile(local_.file("outdir/f")), "f");
    EXPECT_EQ(testsupport::readFile(base_ + "/sibling.txt"), "beside the tree");
  }
  std::string removals(const std::string& mark) {
    std::string out;
    for (const char* rel : {"dirlink", "link", "old.txt", "sub/gone/deeper/x", "sub/gone/deeper"}) {
      out += "remove " + tree_ + "/" + rel + mark + "\n";
    }
    return out;
  }
  testsupport::TempDir local_;
  std::string base_, tree_;
};

TEST_F(GetDelete, RemovesWhatTheServiceDoesNotHold) {
  const MirrorNames before = localTree();
  auto r = tesk({"get", "-n", "--delete", "--exclude", "*.o", "/p", base_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "get /p/keep.txt to " + tree_ + "/keep.txt (dry run)\nget /p/sub/s.txt to " + tree_ +
                       "/sub/s.txt (dry run)\n" + removals(" (dry run)"));
  EXPECT_EQ(localTree(), before);

  r = tesk({"get", "--delete", "--exclude", "*.o", "/p", base_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, removals(""));
  // The rules' entries stay, with the directory that holds them.
  EXPECT_EQ(localTree(), (MirrorNames{"build.o", "keep.txt", "sub", "sub/s.txt", "sub/gone", "sub/gone/y.o"}));
  EXPECT_EQ(testsupport::readFile(tree_ + "/keep.txt"), "keep");
  expectOutsideIntact();

  // A mirror already in step removes nothing; without the rules their
  // entries go too.
  r = tesk({"get", "--delete", "--exclude", "*.o", "/p", base_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = tesk({"-q", "get", "--delete", "/p", base_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(localTree(), (MirrorNames{"keep.txt", "sub", "sub/s.txt"}));
  expectOutsideIntact();
}

TEST_F(GetDelete, RefusalsAndFailuresInTheMiddle) {
  const MirrorNames before = localTree();
  const std::string partOnly =
      "Incorrect Usage: --delete cannot be used with a name range or a pattern\nRun 'tesk help get' for usage.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"get", "--delete", "/p/*.txt", base_}, 2, partOnly},
      {{"get", "--delete", "--start", "a", "/p", base_}, 2, partOnly},
      {{"get", "--delete", "/p/keep.txt", base_}, 255, "get: --delete needs a directory: /p/keep.txt is a file\n"},
  };
  for (const auto& c : cases) {
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(localTree(), before) << testing::PrintToString(c.args);
  }

  // A listing that fails says nothing of what the service lacks: nothing is
  // removed.
  emu_->addFault("GET:/testbucket/p/sub:403:0");
  auto r = tesk({"get", "--delete", "/p", base_});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(testsupport::fileExists(tree_ + "/old.txt"));
  EXPECT_TRUE(testsupport::fileExists(tree_ + "/sub/gone/deeper/x"));
  emu_->clearFaults();

  // A file that fails to arrive, and a local directory where the service
  // holds a file: both reported, both left; the rest is still mirrored.
  put("p/file-or-dir", "a file on the service");
  fs::create_directories(tree_ + "/file-or-dir");
  testsupport::writeFile(tree_ + "/file-or-dir/inside", "i");
  testsupport::writeFile(tree_ + "/keep.txt", "an older copy");
  emu_->addFault("GET:/testbucket/p/keep.txt:403:0");
  r = tesk({"get", "--delete", "--exclude", "*.o", "/p", base_});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("get /p/keep.txt: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("get /p/file-or-dir: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, removals(""));
  EXPECT_EQ(testsupport::readFile(tree_ + "/keep.txt"), "an older copy");
  EXPECT_EQ(testsupport::readFile(tree_ + "/file-or-dir/inside"), "i");
  expectOutsideIntact();
}

}  // namespace
