#include "tesk/front/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A pipe holding text, read end returned; the write end is closed.
int pipeWith(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  if (::write(fds[1], text.data(), text.size()) != ssize_t(text.size())) return -1;
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadWord, OneWordPerLine) {
  struct Case {
    std::string input;
    std::vector<std::string> words;  // successive reads
    std::vector<bool> ok;
  } cases[] = {
      {"bucket\noperator\n", {"bucket", "operator"}, {true, true}},
      {"  bucket  rest of line\noperator\n", {"bucket", "operator"}, {true, true}},
      {"\noperator\n", {"", "operator"}, {false, true}},  // an empty answer
      {"last", {"last", ""}, {true, false}},              // no line feed, then the end
      {"", {""}, {false}},
      {"win\r\nnext\r\n", {"win", "next"}, {true, true}},
  };
  for (const auto& c : cases) {
    int fd = pipeWith(c.input);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < c.words.size(); ++i) {
      auto r = tesk::readWord(fd);
      EXPECT_EQ(r.value, c.words[i]) << "input " << c.input << " read " << i;
      EXPECT_EQ(r.ok(), c.ok[i]) << "input " << c.input << " read " << i;
    }
    ::close(fd);
  }
}

// On a pipe (a script) the password is the next line, its line end removed;
// nothing after that line is taken.
TEST(ReadPassword, OnAPipeIsTheNextLine) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // successive reads
    std::vector<bool> ok;
  } cases[] = {
      {"secret\nnext\n", {"secret", "next"}, {true, true}},
      {"s e c r e t \r\n", {"s e c r e t "}, {true}},
      {"\n", {""}, {true}},  // empty: the caller refuses it
      {"last", {"last", ""}, {true, false}},
      {"", {""}, {false}},
  };
  for (const auto& c : cases) {
    int fd = pipeWith(c.input);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto r = tesk::readPassword(fd);
      EXPECT_EQ(r.value, c.lines[i]) << "input " << c.input << " read " << i;
      EXPECT_EQ(r.ok(), c.ok[i]) << "input " << c.input << " read " << i;
    }
    ::close(fd);
  }
}

TEST(ReadPassword, ReadsALineWithoutEchoAndRestoresTheTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  // Typed after echo went off; the carriage return of the Enter key counts.
  const std::string typed = "s3cr3t pass\r";
  auto r = [&] {
    int pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 500; ++i) {
        termios t{};
        if (::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) break;
        ::usleep(2000);
      }
      (void)!::write(master, typed.data(), typed.size());
      _exit(0);
    }
    auto res = tesk::readPassword(slave);
    int st;
    ::waitpid(pid, &st, 0);
    return res;
  }();
  EXPECT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, "s3cr3t pass");

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  // Nothing of the password came back on the terminal.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[256];
  ssize_t n = ::read(master, buf, sizeof buf);
  std::string shown = n > 0 ? std::string(buf, size_t(n)) : "";
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  ::close(slave);
  ::close(master);
}

}  // namespace
