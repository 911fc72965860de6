// The local walk of put, upload and sync: links followed, a link back into
// the walk's own path refused once and not entered.
#include "tesk/ops/local_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tesk/ops/match.h"

namespace {

// Compared as a whole string with both the walk's error and the guard's, so a change of wording
// has to be made here too.
const char* const kLoop = "a link back to one of its own parent directories, skipped";

// Every visit as "REL dir|file [error]", paths from the walk's start.
std::vector<std::string> visits(const std::string& root, const tesk::PathFilter& filter = {}) {
  std::vector<std::string> out;
  tesk::walkLocal(root, filter, [&](const std::string& path, const common::FileStat& info, const common::Error& err) {
    // Cutting off the root leaves an empty path for the start itself, which is why its line reads
    // " dir" with a leading space.
    std::string line = path.substr(root.size()) + (info.is_dir ? " dir" : " file");
    if (err) line += " " + err.text();
    out.push_back(line);
  });
  return out;
}

TEST(LocalWalk, LinksAreFollowedButALinkBackIntoTheWalkIsRefusedOnce) {
  testsupport::TempDir t;
  ASSERT_EQ(::mkdir(t.file("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(t.file("a/b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(t.file("c").c_str(), 0700), 0);
  testsupport::writeFile(t.file("a/b/f"), "x");
  testsupport::writeFile(t.file("c/g"), "y");
  ASSERT_EQ(::symlink("../..", t.file("a/b/up").c_str()), 0);     // back to the start
  ASSERT_EQ(::symlink("../../c", t.file("a/b/side").c_str()), 0);  // elsewhere: followed
  // A link to nothing is still visited: it is reported as a file carrying the stat error, and the
  // walk goes on to "/c".
  ASSERT_EQ(::symlink("nowhere", t.file("a/broken").c_str()), 0);
  const std::string broken = "stat " + t.file("a/broken") + ": No such file or directory";
  // A directory comes before its entries, and entries come in name order. "c" appears twice, once
  // through "side" and once by itself, because the walk is no longer inside it the second time.
  // "up" is reported with its error and nothing below it.
  EXPECT_EQ(visits(t.path()), (std::vector<std::string>{
                                  " dir",
                                  "/a dir",
                                  "/a/b dir",
                                  "/a/b/f file",
                                  "/a/b/side dir",
                                  "/a/b/side/g file",
                                  "/a/b/up dir " + std::string(kLoop),
                                  "/a/broken file " + broken,
                                  "/c dir",
                                  "/c/g file",
                              }));
}

TEST(LocalWalk, TheGuardRefusesOnlyWhatTheWalkIsInsideOf) {
  tesk::WalkAncestors guard;
  EXPECT_FALSE(guard.enter(1, 10));
  EXPECT_FALSE(guard.enter(1, 11));
  // A refused enter adds nothing, so it needs no leave(). The guard now holds (1,10) and (1,11),
  // and the next line adds (2,10). Two leaves then bring it back to (1,10) alone. Had the refusal
  // been counted, (1,11) would still be held and refused below.
  EXPECT_EQ(guard.enter(1, 10).text(), kLoop);
  EXPECT_FALSE(guard.enter(2, 10));  // another device
  guard.leave();
  guard.leave();
  EXPECT_FALSE(guard.enter(1, 11));  // left: a sibling may be the same directory
  guard.leave();
  guard.leave();
  EXPECT_FALSE(guard.enter(1, 10));
}

TEST(LocalWalk, ExcludedEntriesArePassedOverWithEverythingBelow) {
  testsupport::TempDir t;
  ASSERT_EQ(::mkdir(t.file("skip").c_str(), 0700), 0);
  testsupport::writeFile(t.file("skip/in"), "x");
  testsupport::writeFile(t.file("keep"), "y");
  tesk::PathFilter filter;
  // An exclude rule. The name "in" does not match it, so the absence of "skip/in" shows that the
  // directory was not entered.
  filter.add(false, "skip");
  EXPECT_EQ(visits(t.path(), filter), (std::vector<std::string>{" dir", "/keep file"}));
}

TEST(LocalWalk, ReadLocalDirSortsByBytesAndFailsWithNoEntries) {
  testsupport::TempDir t;
  // By bytes "B" (0x42) comes before "a" (0x61), and the last name starts with 0xC3. It sorts at
  // the end only if bytes compare as unsigned; as signed values it would come first.
  for (const char* name : {"b", "B", "a", "\xc3\xa9"}) testsupport::writeFile(t.file(name), "");
  ASSERT_EQ(::mkdir(t.file("d").c_str(), 0700), 0);
  auto listed = tesk::readLocalDir(t.path());
  ASSERT_FALSE(listed.err);
  std::vector<std::string> names;
  for (const auto& e : listed.value) names.push_back(e.meta.Name + (e.meta.IsDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "d/", "\xc3\xa9"}));
  auto missing = tesk::readLocalDir(t.file("none"));
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(missing.value.empty());
  // rfind with position 0 tests for a prefix, so the system's own wording after the path is left
  // open.
  EXPECT_EQ(missing.err.text().rfind("open " + t.file("none"), 0), 0u) << missing.err.text();
}

}  // namespace
