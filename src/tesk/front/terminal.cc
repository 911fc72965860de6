#include "tesk/front/terminal.h"

#include <signal.h>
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

// An interrupt while echo is off must not leave the user's terminal silent:
// the handler puts the settings back, then lets the signal end the process.
int gTermFd = -1;
termios gTermSaved;
const int kEndSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction gPrevActions[4];

void restoreAndReraise(int sig) {
  if (gTermFd >= 0) ::tcsetattr(gTermFd, TCSANOW, &gTermSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

void guardTerminal(int fd, const termios& saved) {
  gTermFd = fd;
  gTermSaved = saved;
  struct sigaction sa {};
  sa.sa_handler = restoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 4; ++i) sigaction(kEndSignals[i], &sa, &gPrevActions[i]);
}

void unguardTerminal() {
  for (size_t i = 0; i < 4; ++i) sigaction(kEndSignals[i], &gPrevActions[i], nullptr);
  gTermFd = -1;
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

common::Result<std::string> readLine(int fd) {
  std::string line;
  char c;
  int r;
  while ((r = readByte(fd, &c)) == 1 && c != '\n') line += c;
  if (r < 0) return {"", common::sysError("read", "standard input", errno)};
  if (r == 0 && line.empty()) return {"", common::newError("EOF")};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {line, {}};
}

common::Result<std::string> readPassword(int fd) {
  if (::isatty(fd) != 1) return readLine(fd);
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return {"", common::sysError("read password", "standard input", errno)};
  termios quiet = old;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  guardTerminal(fd, old);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    unguardTerminal();
    return {"", common::sysError("read password", "standard input", errno)};
  }
  std::string line;
  char c;
  int r;
  while ((r = readByte(fd, &c)) == 1 && c != '\n') line += c;
  int saved = errno;
  ::tcsetattr(fd, TCSANOW, &old);
  unguardTerminal();
  if (r < 0) return {"", common::sysError("read password", "standard input", saved)};
  if (r == 0 && line.empty()) return {"", common::newError("EOF")};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {line, {}};
}

}  // namespace tesk
