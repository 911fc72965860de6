/*
 * Tests how a session resolves paths against its working directory, and how it tells directories
 * from files, locally and on the service. The first two groups need no service, while the last one
 * logs in to an emulator and looks up paths relative to CWD.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_support.h"
#include "tesk/state/session.h"

namespace {

// A trailing slash in the given path survives, as in "b/" giving "/a/b/", while one in the working
// directory is dropped: "/a/" with an empty path gives "/a".
TEST(AbsPath, ResolvesAgainstTheWorkingDirectory) {
  struct Case {
    const char* cwd;
    const char* path;
    const char* want;
  } cases[] = {
      {"/a", "b", "/a/b"},
      {"/a", "b/", "/a/b/"},
      {"/a", "..", "/"},
      {"/a", "../../x", "/x"},  // never above the root
      {"/a", "", "/a"},
      {"/a", "./", "/a/"},
      {"/a", "/x//y/../z/", "/x/z/"},
      {"/a", "/", "/"},
      {"/a", "/..", "/"},
      {"/a", "../", "/"},  // the root keeps its single slash
      {"/", "", "/"},
      {"/", "b//c", "/b/c"},
      {"/", "./b/./c/..", "/b"},
      {"/a/", "b", "/a/b"},  // a remembered trailing slash does not leak
      {"/a/", "", "/a"},
      {"/a/b", "../c/", "/a/c/"},
  };
  for (const auto& c : cases) {
    tesk::Session s;
    s.CWD = c.cwd;
    EXPECT_EQ(s.AbsPath(c.path), c.want) << "cwd=" << c.cwd << " path=" << c.path;
  }
}

TEST(IsLocalDir, FollowsLinksAndReadsErrorsAsMissing) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("f"), "x");
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("link-to-d").c_str()), 0);
  // The link's target is never created, so following it fails and the path counts as missing,
  // although the link itself is there.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool isDir, exists;
  } cases[] = {
      {dir.path(), true, true},
      {dir.file("d"), true, true},
      {dir.file("f"), false, true},
      {dir.file("link-to-d"), true, true},
      {dir.file("dangling"), false, false},
      {dir.file("missing"), false, false},
      {dir.file("f/under-a-file"), false, false},
  };
  for (const auto& c : cases) {
    auto [isDir, exists] = tesk::Session::IsLocalDir(c.path);
    EXPECT_EQ(isDir, c.isDir) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
  }
}

TEST(IsNimbraDir, AsksTheServiceAboutTheResolvedPath) {
  testsupport::Emulator emu;
  auto u = testsupport::Emulator::defaultUser();
  // Only the object is stored. The service is expected to report "/dir" as a directory because of
  // it.
  emu.putObject(u.bucket, "dir/file.txt", "hello");
  setenv("TESK_ENDPOINT", emu.url().c_str(), 1);
  tesk::Session s;
  s.Bucket = u.bucket;
  s.Operator = u.op;
  s.Password = u.password;
  ASSERT_FALSE(s.Init());
  // Set after Init(), so the relative cases start here: ".." becomes "/" and "file.txt" becomes
  // "/dir/file.txt".
  s.CWD = "/dir";
  struct Case {
    std::string path;
    bool isDir, exists;
  } cases[] = {
      {"/dir", true, true},
      {"/dir/", true, true},
      {"..", true, true},
      {"file.txt", false, true},
      {"/dir/file.txt", false, true},
      {"nothing-here", false, false},
  };
  for (const auto& c : cases) {
    auto [isDir, exists] = s.IsNimbraDir(c.path);
    EXPECT_EQ(isDir, c.isDir) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
  }
  unsetenv("TESK_ENDPOINT");
}

}  // namespace
