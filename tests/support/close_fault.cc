// Preloaded into a program under test: closing a regular file below the
// directory TESK_TEST_CLOSE_DIR closes it and then waits
// TESK_TEST_CLOSE_DELAY_MS milliseconds when that is set (a slow disk, so
// that a test can land an event between two files), and reports EIO when
// TESK_TEST_CLOSE_FAIL is 1 (a file system that lost buffered bytes). Each
// such close appends the file's path to TESK_TEST_CLOSE_LOG, so a test can
// tell that the fault took effect: a program that never hands close on to
// this library leaves no log.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using CloseFn = int (*)(int);

CloseFn realClose() {
  static CloseFn fn = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  return fn;
}

// The path of a regular file open on fd that lies below dir.
bool below(int fd, const char* dir, char* path, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 2);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t len = std::strlen(dir);
  return std::strncmp(path, dir, len) == 0 && path[len] == '/';
}

const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

extern "C" int close(int fd) {
  const char* dir = setting("TESK_TEST_CLOSE_DIR");
  char path[4096];
  const bool chosen = dir && below(fd, dir, path, sizeof path);
  const int r = realClose()(fd);
  if (!chosen || r != 0) return r;
  // The log is written with bare system calls: a runtime that tracks
  // descriptors through its own open and close (ThreadSanitizer's) must
  // not see one open here that it never sees closed.
  if (const char* log = setting("TESK_TEST_CLOSE_LOG")) {
    const long out = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      const size_t len = std::strlen(path);
      path[len] = '\n';
      (void)syscall(SYS_write, out, path, len + 1);
      (void)syscall(SYS_close, out);
    }
  }
  if (const char* ms = setting("TESK_TEST_CLOSE_DELAY_MS")) {
    const long n = std::strtol(ms, nullptr, 10);
    struct timespec t = {n / 1000, (n % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  if (const char* fail = setting("TESK_TEST_CLOSE_FAIL"); fail && std::strcmp(fail, "1") == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}
