/*
 * Pins down path functions that work on the text alone: none of the paths here is created on disk.
 */
#include "common/lexpath.h"

#include <gtest/gtest.h>

namespace lp = common::lexpath;

TEST(LexPath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/..", "/"},    {"/../../x", "/x"},  {"a/../..", ".."},
      {"a/..", "."},      {"./a/", "a"},      {"a//b/../c/", "a/c"},
      // Already clean, given back as they are; and near misses.
      {"/a/b", "/a/b"},   {"a", "a"},         {"../a", "../a"},    {"/.a/..b/b..", "/.a/..b/b.."},
      {"/a/.", "/a"},     {"a/b/..", "a"},    {"/./a", "/a"},      {"../", ".."},
  };
  for (auto& c : cases) EXPECT_EQ(lp::clean(c.in), c.want) << c.in;
}

TEST(LexPath, JoinDirBase) {
  EXPECT_EQ(lp::join({"/a", "b"}), "/a/b");
  EXPECT_EQ(lp::join({"", "b"}), "b");
  // The result comes out clean: ".." cancels "/a" and the trailing slash goes.
  EXPECT_EQ(lp::join({"/a/", "../x/"}), "/x");
  EXPECT_EQ(lp::join({"", ""}), "");
  EXPECT_EQ(lp::dir("/a/b"), "/a");
  EXPECT_EQ(lp::dir("/a"), "/");
  // The trailing slash counts here, so "/a/b" is the directory part, whereas base ignores it and
  // gives "b".
  EXPECT_EQ(lp::dir("/a/b/"), "/a/b");
  EXPECT_EQ(lp::dir("a"), ".");
  EXPECT_EQ(lp::base("/a/b/"), "b");
  EXPECT_EQ(lp::base(""), ".");
  EXPECT_EQ(lp::base("///"), "/");
  EXPECT_EQ(lp::base("x"), "x");
}

TEST(LexPath, Rel) {
  // An empty result means both paths are the same. A target outside the first path comes back
  // whole, as in the last two cases.
  EXPECT_EQ(lp::rel("/a", "/a"), "");
  EXPECT_EQ(lp::rel("/a/", "/a//b/c"), "b/c");
  EXPECT_EQ(lp::rel("/", "/b/c"), "b/c");
  EXPECT_EQ(lp::rel("/", "/"), "");
  EXPECT_EQ(lp::rel("/a", "/ab/c"), "/ab/c");  // a sibling with the same start is outside
  EXPECT_EQ(lp::rel("/a/b", "/a"), "/a");
}
