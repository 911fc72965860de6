// The staging area across mounts: what a mount left recorded is handed to
// the next mount of the same bucket only, copies never changed go, and two
// mounts never share the directory at once.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mount/staging.h"
#include "support/test_support.h"

namespace {

int filesIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != ".lock";
  return n;
}

TEST(Staging, LeftoversGoToTheNextMountOfTheSameBucketOnly) {
  testsupport::TempDir t;
  const std::string cache = t.file("cache");
  {
    auto a = mount::Staging::open(cache, "alpha");
    ASSERT_FALSE(a.err) << a.err.text();
    EXPECT_TRUE(mount::Staging::open(cache, "beta").err) << "a second mount of the directory at once";
    auto changed = a.value->create();
    ASSERT_FALSE(changed.err);
    ASSERT_EQ(::write(changed.value->fd(), "bytes", 5), 5);
    ASSERT_FALSE(changed.value->record("/dir/with\nnewline.txt"));
    changed.value->keep();  // as a killed mount leaves it
    auto clean = a.value->create();  // a copy fetched and never changed
    ASSERT_FALSE(clean.err);
    clean.value->keep();
  }
  {
    auto b = mount::Staging::open(cache, "beta");
    ASSERT_FALSE(b.err);
    EXPECT_TRUE(b.value->leftovers().empty()) << "alpha's file is not beta's to send";
    auto other = b.value->create();
    ASSERT_FALSE(other.value->record("/beta.txt"));
    other.value->keep();
  }
  struct stat st{};
  ASSERT_EQ(::stat((cache + "/staged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto a = mount::Staging::open(cache, "alpha");
  ASSERT_FALSE(a.err);
  auto left = a.value->leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].remotePath, "/dir/with\nnewline.txt");
  EXPECT_EQ(testsupport::readFile(left[0].file->dataPath()), "bytes");
  left.clear();  // sent: data and record go
  EXPECT_EQ(filesIn(cache + "/staged"), 2) << "beta's data and record stay";
}

}  // namespace
