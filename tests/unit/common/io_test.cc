#include "common/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace {

TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.file("zero");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // A FIFO without a writer: a plain open would wait here for ever.
  for (const std::string& path : {fifo, zero, std::string("/dev/null"), dir.path()}) {
    auto f = common::File::openRegular(path);
    EXPECT_FALSE(f.value) << path;
    EXPECT_EQ(f.err.text(), "open " + path + ": not a regular file");
  }
  auto missing = common::File::openRegular(dir.file("none"));
  EXPECT_TRUE(common::isNotExist(missing.err));
}

TEST(OpenRegular, ReadsARegularFileAsUsual) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f");
  testsupport::writeFile(path, "content");
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  for (const std::string& p : {path, link}) {
    auto f = common::File::openRegular(p);
    ASSERT_FALSE(f.err) << f.err.text();
    auto all = common::readAll(*f.value);
    EXPECT_FALSE(all.err);
    EXPECT_EQ(all.value, "content");
  }
}

}  // namespace
