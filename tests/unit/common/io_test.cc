/*
 * Checks opening and writing files against real directories, links, a FIFO, devices and a pipe. An
 * open gives a result with either a file in value or an error in err, while the write helpers
 * return 0 or an errno directly. Each test builds its own files or pipe, so the tests share no
 * state and need no order.
 */
#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

// Below a directory, a name is one element: the system would stop at a NUL
// ("..\0/x" opens "..") and follow a "/".
TEST(OpenAt, OpensOnlyOneNameBelowADirectory) {
  testsupport::TempDir dir;
  ::mkdir(dir.file("sub").c_str(), 0755);
  testsupport::writeFile(dir.file("sub/f"), "f");
  testsupport::writeFile(dir.file("a"), "a");
  const int sub = ::open(dir.file("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL; as plain C strings, "f\0x" would shrink to
  // "f", a name that opens.
  for (const std::string& name : {"..\0/a"s, "..\0"s, "f\0x"s, "../a"s, ""s, "."s, ".."s}) {
    auto f = common::File::openAt(sub, name, "shown", O_RDONLY);
    EXPECT_FALSE(f.value) << name;
    EXPECT_EQ(f.err.text(), "open shown: Invalid argument");
    EXPECT_FALSE(common::isNameElement(name));
  }
  EXPECT_TRUE(common::File::openAt(sub, "f", "shown", O_RDONLY).value);
  // With AT_FDCWD the name is an ordinary path, so slashes are accepted, but the next check shows
  // that an embedded NUL is still refused.
  EXPECT_TRUE(common::File::openAt(AT_FDCWD, dir.file("sub/f"), "shown", O_RDONLY).value);
  EXPECT_FALSE(common::File::openAt(AT_FDCWD, dir.file("sub/f") + "\0x"s, "shown", O_RDONLY).value);
  ::close(sub);
}

TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link itself is harmless; the refusal has to come from the device it leads to, since a link
  // to a regular file is accepted in the next test.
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

TEST(WriteAll, AllBytesArriveThroughAPipeLargerThanItsBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string want(1 << 20, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 and byte 4096 is 16, so a
  // lost or repeated 4096-byte block shows up in the comparison.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  // The reader must run beside the write: with nobody draining the pipe, writeAll would block once
  // it is full.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_EQ(common::writeAll(fds[1], want.data(), want.size()), 0);
  ::close(fds[1]);
  // The loop in the reader ends only when the write end is closed, and got may be read here only
  // after the join.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, want);
}

TEST(WriteAll, FailureGivesTheErrnoAndAtAnOffsetTheOwnOffsetStays) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f");
  testsupport::writeFile(path, "0123456789");
  const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(common::writeAll(ro, "x", 1), EBADF);
  EXPECT_EQ(common::writeAllAt(ro, "x", 1, 0), EBADF);
  EXPECT_EQ(common::writeAll(ro, "", 0), 0);  // nothing to write: no call fails
  ::close(ro);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Three bytes at offset 4 turn 0123456789 into 0123abc789. The descriptor's offset is still 0,
  // so the plain write then replaces the first two bytes, giving XY23abc789.
  EXPECT_EQ(common::writeAllAt(fd, "abc", 3, 4), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(common::writeAll(fd, "XY", 2), 0);
  ::close(fd);
  EXPECT_EQ(testsupport::readFile(path), "XY23abc789");
}

}  // namespace
