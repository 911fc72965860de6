/*
 * Puts descriptors and in-memory text behind the same read, write and seek interfaces, turning
 * errno into Error values that name the operation and the path. Writes to a descriptor go through
 * one loop that handles short and interrupted calls, and File and FdReader share one read step.
 * copy moves data from a Reader to a Writer until a read gives zero bytes; readAll is a copy into
 * memory, and drain is the same loop with no destination. A File owns its descriptor until close
 * or destruction, and nothing here locks.
 */
#include "common/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace common {

namespace {
constexpr size_t kCopyBuffer = 256 * 1024;

FileStat fromStat(const struct stat& st) {
  FileStat fs;
  fs.size = st.st_size;
  fs.mtime_ns = mtimeNsOf(st);
  fs.mode = st.st_mode;
  fs.is_dir = S_ISDIR(st.st_mode);
  return fs;
}

// The loop of writeAll and writeAllAt; put writes at most k bytes from p.
template <class Put>
int writeLoop(const char* p, size_t n, Put put) {
  while (n > 0) {
    const ssize_t w = put(p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that keeps taking nothing would loop forever, since n would never
    // shrink.
    if (w == 0) return EIO;
    p += w;
    n -= size_t(w);
  }
  return 0;
}
}  // namespace

int writeAll(int fd, const void* buf, size_t n) {
  return writeLoop(static_cast<const char*>(buf), n, [fd](const char* p, size_t k) { return ::write(fd, p, k); });
}

int writeAllAt(int fd, const void* buf, size_t n, int64_t offset) {
  // offset is captured by reference so that it moves on between calls: if 10 bytes at offset 100
  // are cut short after 4, the next pwrite puts the other 6 at 104.
  return writeLoop(static_cast<const char*>(buf), n, [fd, &offset](const char* p, size_t k) {
    const ssize_t w = ::pwrite(fd, p, k, offset);
    if (w > 0) offset += w;
    return w;
  });
}

int64_t mtimeNsOf(const struct stat& st) {
  // Outside 1678..2262 nanoseconds do not fit: wrap around (as the records
  // of the sync database always have) instead of overflowing.
  return int64_t(uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec));
}

Result<FileStat> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, sysError("stat", path, errno)};
  return {fromStat(st), {}};
}

Result<std::unique_ptr<File>> File::open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, sysError("open", path, errno)};
  return {std::unique_ptr<File>(new File(fd, path)), {}};
}

bool isNameElement(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set; built from the literal alone, the view would
  // end before it and hold only the slash.
  constexpr std::string_view kSeparators("/\0", 2);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

Result<std::unique_ptr<File>> File::openAt(int dirfd, const std::string& name, const std::string& path, int flags,
                                           mode_t mode) {
  const bool whole = dirfd == AT_FDCWD ? name.find('\0') == std::string::npos : isNameElement(name);
  if (!whole) return {nullptr, sysError("open", path, EINVAL)};
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, sysError("open", path, errno)};
  return {std::unique_ptr<File>(new File(fd, path)), {}};
}

Result<std::unique_ptr<File>> File::openRead(const std::string& path) { return open(path, O_RDONLY); }

Result<std::unique_ptr<File>> File::openRegular(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer; the type is
  // checked on what was opened, since the path may have changed since any
  // earlier look.
  auto f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // On this and every later error return, the File in f closes the descriptor as it goes out of
  // scope.
  if (f.err) return f;
  struct stat st;
  if (::fstat(f.value->fd_, &st) != 0) return {nullptr, sysError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {nullptr, newError("open " + path + ": not a regular file")};
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is taken out.
  const int flags = ::fcntl(f.value->fd_, F_GETFL);
  if (flags < 0 || ::fcntl(f.value->fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return {nullptr, sysError("open", path, errno)};
  return f;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// One read(2) from where the descriptor stands, retried when interrupted.
Error readSome(int fd, const std::string& name, char* buf, size_t cap, size_t* n) {
  *n = 0;
  // An empty buffer gives *n == 0 without an error, which looks like the end of data, so reading
  // loops must pass a cap above zero.
  if (cap == 0) return {};
  ssize_t r;
  do {
    r = ::read(fd, buf, cap);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return sysError("read", name, errno);
  *n = size_t(r);
  return {};
}

}  // namespace

Error File::read(char* buf, size_t cap, size_t* n) { return readSome(fd_, path_, buf, cap, n); }

Error FdReader::read(char* buf, size_t cap, size_t* n) { return readSome(fd_, name_, buf, cap, n); }

Error File::readAt(char* buf, size_t cap, int64_t offset, size_t* n) {
  *n = 0;
  ssize_t r;
  do {
    r = ::pread(fd_, buf, cap, offset);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return sysError("read", path_, errno);
  *n = size_t(r);
  return {};
}

// On failure, part of the buffer may already be in the file; the error does not say how much.
Error File::write(const char* buf, size_t n) {
  if (const int code = writeAll(fd_, buf, n)) return sysError("write", path_, code);
  return {};
}

Error File::seek(int64_t offset, int whence, int64_t* pos) {
  off_t r = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  if (r < 0) {
    if (pos) *pos = 0;
    return sysError("seek", path_, errno);
  }
  if (pos) *pos = r;
  return {};
}

Result<FileStat> File::stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {{}, sysError("stat", path_, errno)};
  return {fromStat(st), {}};
}

Error File::sync() {
  if (::fsync(fd_) != 0) return sysError("sync", path_, errno);
  return {};
}

Error File::close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Forgotten even when close fails, so that neither a second close nor the destructor closes a
  // number the system may have given to another file.
  fd_ = -1;
  if (r != 0) return sysError("close", path_, errno);
  return {};
}

Error BytesReader::read(char* buf, size_t cap, size_t* n) {
  // The subtraction cannot wrap, because seek keeps pos_ within the text.
  size_t k = std::min(cap, data_.size() - pos_);
  std::copy(data_.data() + pos_, data_.data() + pos_ + k, buf);
  pos_ += k;
  *n = k;
  return {};
}

Error BytesReader::seek(int64_t offset, int whence, int64_t* pos) {
  int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(pos_) : int64_t(data_.size());
  int64_t p = base + offset;
  if (p < 0) return newError("BytesReader.Seek: negative position");
  // Past the end, the stored position stops at the size while *pos reports the one asked for: in a
  // 10-byte text, seeking to 15 stores 10, reports 15, and the next read gives 0 bytes.
  pos_ = size_t(std::min<int64_t>(p, int64_t(data_.size())));
  if (pos) *pos = p;
  return {};
}

Error LimitedReader::read(char* buf, size_t cap, size_t* n) {
  *n = 0;
  if (left_ <= 0) return {};
  // With 5 bytes left and a cap of 8, the inner reader is asked for 5; once they are delivered,
  // later reads report the end without touching it.
  if (int64_t(cap) > left_) cap = size_t(left_);
  Error e = r_->read(buf, cap, n);
  left_ -= int64_t(*n);
  return e;
}

Error copy(Writer& dst, Reader& src, int64_t* written) {
  // Left uninitialised: zeroing it cost more than copying a small body.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t total = 0;
  Error err;
  for (;;) {
    size_t n = 0;
    Error re = src.read(buf.get(), kCopyBuffer, &n);
    // Bytes that arrive together with a read error are written and counted before that error ends
    // the loop.
    if (n > 0) {
      if (Error we = dst.write(buf.get(), n)) {
        err = we;
        break;
      }
      total += int64_t(n);
    }
    if (re) {
      err = re;
      break;
    }
    if (n == 0) break;
  }
  if (written) *written = total;
  return err;
}

Result<std::string> readAll(Reader& src) {
  BytesWriter w;
  Error e = copy(w, src);
  // After a failure, value still holds what was read before it, so callers must check err before
  // taking the text as complete.
  return {std::move(w.data()), e};
}

Error drain(Reader& src) {
  // Not zeroed: most answers drained are a few bytes, and clearing 64 KiB
  // for each of them was a fifth of an upload's CPU time.
  char buf[64 * 1024];
  for (;;) {
    size_t n = 0;
    if (Error e = src.read(buf, sizeof buf, &n)) return e;
    if (n == 0) return {};
  }
}

}  // namespace common
