// Preloaded into a program under test: closing a regular file below the
// directory TESK_TEST_FAIL_CLOSE closes it and then reports EIO, as a file
// system that lost buffered bytes does. Each such close appends the file's
// path to TESK_TEST_FAIL_CLOSE_LOG, so a test can tell that the fault took
// effect (a build whose runtime intercepts close itself never reaches here).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  const ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t len = std::strlen(dir);
  return std::strncmp(path, dir, len) == 0 && path[len] == '/';
}

}  // namespace

extern "C" int close(int fd) {
  const char* dir = std::getenv("TESK_TEST_FAIL_CLOSE");
  char path[4096];
  const bool fail = dir && *dir && below(fd, dir, path, sizeof path);
  const int r = realClose()(fd);
  if (!fail || r != 0) return r;
  if (const char* log = std::getenv("TESK_TEST_FAIL_CLOSE_LOG"); log && *log) {
    const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      const size_t len = std::strlen(path);
      path[len] = '\n';
      (void)!write(out, path, len + 1);
      realClose()(out);
    }
  }
  errno = EIO;
  return -1;
}
