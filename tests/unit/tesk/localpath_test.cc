/*
 * Checks that names and relative directories stay below a local target directory. confinedJoin is
 * run over a table of strings with no files set up, while LocalTarget works on a real temporary
 * tree full of symbolic links. The second test's rows share that tree and run in order, so a
 * directory made by one row is there for the next. What was opened is judged by inode, not by path
 * text.
 */
#include "tesk/ops/localpath.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

TEST(ConfinedJoin, NamesThatStayInsideAndNamesThatLeave) {
  struct Case {
    // The directory is normalised ("/tmp/x/../y" becomes "/tmp/y"), but the name must already be
    // in plain form: "a//b" and "sub/.." are refused although they do not climb out. Only a whole
    // ".." component counts, so "..a" passes. Names holding a NUL are built with an explicit
    // length, since a plain literal would end at the first NUL.
    std::string dir, name;
    bool ok;
    std::string joined;
  } cases[] = {
      {"out", "a.txt", true, "out/a.txt"},
      {"out/", "sub/a.txt", true, "out/sub/a.txt"},
      {"./", "a.txt", true, "a.txt"},
      {"/", "a", true, "/a"},
      {"/tmp/x/../y", "b", true, "/tmp/y/b"},
      {"out", "..a", true, "out/..a"},
      {"out", "a..", true, "out/a.."},
      {"out", "../a.txt", false, ""},
      {"out", "sub/../../a.txt", false, ""},
      {"out", "sub/..", false, ""},
      {"out", "/etc/passwd", false, ""},
      {"out", "", false, ""},
      {"out", ".", false, ""},
      {"out", "..", false, ""},
      {"out", "a//b", false, ""},
      {"out", "a/", false, ""},
      {"./", "../x", false, ""},
      {"/", "..", false, ""},
      // A NUL ends the name where the system reads it: "..\0" opens "..".
      {"out", std::string("..\0/..\0/.bashrc", 15), false, ""},
      {"out", std::string("a\0", 2), false, ""},
      {"out", std::string("sub/a\0b", 7), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    // The marker shows that a refusal leaves the caller's output string as it was.
    std::string out = "untouched";
    EXPECT_EQ(tesk::confinedJoin(c.dir, c.name, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.joined : "untouched");
  }
}

// Directories below a download target: made when missing, links followed
// only while they stay inside, refusals told apart from system failures.
TEST(LocalTarget, OpensDirectoriesThatStayInside) {
  testsupport::TempDir top;
  namespace fs = std::filesystem;
  fs::create_directories(top.file("t/real/deep"));
  fs::create_directories(top.file("outside"));
  fs::create_symlink("real", top.file("t/in"));
  fs::create_symlink("real/deep", top.file("t/indeep"));
  fs::create_symlink(".", top.file("t/self"));
  fs::create_symlink(top.file("outside"), top.file("t/out"));
  // Links resolve from the directory that holds them: ".." in t/real is t itself and is allowed,
  // while "../.." in the next link is the parent of t and is refused.
  fs::create_symlink("..", top.file("t/real/up"));
  fs::create_symlink("../..", top.file("t/real/upup"));
  fs::create_symlink("nowhere", top.file("t/dangling"));
  testsupport::writeFile(top.file("t/file"), "f");
  auto target = tesk::LocalTarget::open(top.file("t"), false);
  ASSERT_FALSE(target.err) << target.err.text();
  struct Case {
    std::string rel;
    std::string lands;  // the directory opened, "" when refused
    bool refusal;       // refused for where it leads (else a system failure)
  } cases[] = {
      {"", "t", false},
      {"new/sub", "t/new/sub", false},
      {"in/made", "t/real/made", false},
      {"indeep", "t/real/deep", false},
      {"self/real", "t/real", false},
      {"real/up/real", "t/real", false},
      {"out", "", true},
      {"out/made", "", true},
      {"real/upup", "", true},
      {"in/../..", "", true},
      {std::string("..\0/..\0", 7), "", true},
      {std::string("real\0/deep", 10), "", true},
      {"file", "", false},
      {"dangling", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // With true, missing directories are made: "new/sub" and "in/made" are not in the tree built
    // above.
    auto d = target.value->openDir(c.rel, true);
    if (c.lands.empty()) {
      ASSERT_TRUE(d.err);
      EXPECT_EQ(tesk::isRefusal(d.err), c.refusal) << d.err.text();
      continue;
    }
    ASSERT_FALSE(d.err) << d.err.text();
    struct stat got{}, want{};
    // The descriptor is compared with the expected path by inode, so "in/made" has to be the
    // directory t/real/made, reached through the link.
    ASSERT_EQ(::fstat(d.value.fd(), &got), 0);
    ASSERT_EQ(::stat(top.file(c.lands).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
  // "out/made" was asked for with creation on, so the refusal must come before anything is made
  // behind the link.
  EXPECT_TRUE(fs::is_empty(top.file("outside")));
  EXPECT_FALSE(fs::exists(top.file("made")));
}
