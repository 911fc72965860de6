#include "tesk/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tesk {

namespace {

// One byte at a time: the word and the password share one descriptor, and
// nothing may be read ahead of the line that was asked for.
// Returns 1 for a byte, 0 at the end, -1 on a failure.
int readByte(int fd, char* c) {
  for (;;) {
    ssize_t n = ::read(fd, c, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

common::Result<std::string> readWord(int fd) {
  std::string word;
  char c;
  int r;
  while ((r = readByte(fd, &c)) == 1 && isSpace(c)) {
  }
  if (r == 0) return {"", common::newError("EOF")};
  if (r < 0) return {"", common::sysError("read", "standard input", errno)};
  if (c == '\n') return {"", common::newError("unexpected newline")};
  word += c;
  while ((r = readByte(fd, &c)) == 1 && !isSpace(c) && c != '\n') word += c;
  // The rest of the line belongs to this answer.
  while (r == 1 && c != '\n') r = readByte(fd, &c);
  return {word, {}};
}

common::Result<std::string> readPassword(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return {"", common::sysError("read password", "standard input", errno)};
  termios quiet = old;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return {"", common::sysError("read password", "standard input", errno)};
  }
  std::string line;
  char c;
  int r;
  while ((r = readByte(fd, &c)) == 1 && c != '\n') line += c;
  int saved = errno;
  ::tcsetattr(fd, TCSANOW, &old);
  if (r < 0) return {"", common::sysError("read password", "standard input", saved)};
  if (r == 0 && line.empty()) return {"", common::newError("EOF")};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {line, {}};
}

}  // namespace tesk
