// Captures what the process writes to a file descriptor (standard output or
// standard error) while it is alive, by pointing the descriptor at a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tesktest {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/tesk-capture-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { restore(); }

  // Stops capturing and returns everything written.
  std::string finish() {
    restore();
    std::string out;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace tesktest
