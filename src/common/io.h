// Byte streams (readers, writers, files) that report failures as error
// values instead of exceptions. read() blocks until it has at least one byte or the end:
// n == 0 with no error means end of data.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error read(char* buf, size_t cap, size_t* n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual Error write(const char* buf, size_t n) = 0;
};

// whence: 0 from the start, 1 from the current position, 2 from the end.
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Error seek(int64_t offset, int whence, int64_t* pos) = 0;
};

class ReadSeeker : public Reader, public Seeker {};

struct FileStat {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  mode_t mode = 0;
  bool is_dir = false;
};

// Writes all n bytes to the descriptor fd, retrying interrupted and short
// writes: 0 once everything is written, else the errno of the write that
// failed (EIO for a write that took nothing).
int writeAll(int fd, const void* buf, size_t n);
// The same at a file offset, leaving the descriptor's own offset alone.
int writeAllAt(int fd, const void* buf, size_t n, int64_t offset);

// Modification time of a stat(2) result in nanoseconds since the epoch.
int64_t mtimeNsOf(const struct stat& st);

// stat(2) of a path, links followed. Errors read "stat PATH: ...".
Result<FileStat> statPath(const std::string& path);

// A name that stands for one entry of a directory: not empty, "." or "..",
// and without a "/" or a NUL byte (the system would stop at the NUL and
// open what comes before it).
bool isNameElement(std::string_view name);

// A local file, closed by its destructor when still open.
class File : public ReadSeeker, public Writer {
 public:
  // flags and mode as for open(2); errors read "open PATH: ...".
  static Result<std::unique_ptr<File>> open(const std::string& path, int flags, mode_t mode = 0);
  static Result<std::unique_ptr<File>> openRead(const std::string& path);
  // For reading a regular file only: a FIFO, socket or device fails with
  // "open PATH: not a regular file" instead of blocking the open or the reads.
  static Result<std::unique_ptr<File>> openRegular(const std::string& path);
  // name opened relative to the directory descriptor dirfd; path is what
  // errors and path() show. Below a directory descriptor, a name that is
  // not one element (isNameElement) is refused, and with AT_FDCWD a path
  // that holds a NUL byte: "open PATH: Invalid argument".
  static Result<std::unique_ptr<File>> openAt(int dirfd, const std::string& name, const std::string& path, int flags,
                                              mode_t mode = 0);

  ~File() override;
  Error read(char* buf, size_t cap, size_t* n) override;
  Error write(const char* buf, size_t n) override;
  Error seek(int64_t offset, int whence, int64_t* pos) override;
  // Positional read that leaves the file offset alone.
  Error readAt(char* buf, size_t cap, int64_t offset, size_t* n);
  Result<FileStat> stat() const;
  Error sync();
  Error close();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Reads a descriptor it does not own (standard input), from wherever it
// stands; name is what errors show.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error read(char* buf, size_t cap, size_t* n) override;

 private:
  int fd_;
  std::string name_;
};

// Reads an in-memory text; knows how much is left unread.
class BytesReader : public ReadSeeker {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Error read(char* buf, size_t cap, size_t* n) override;
  Error seek(int64_t offset, int whence, int64_t* pos) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads at most limit bytes of another reader (not owned).
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader* r, int64_t limit) : r_(r), left_(limit) {}
  Error read(char* buf, size_t cap, size_t* n) override;
  int64_t remaining() const { return left_; }

 private:
  Reader* r_;
  int64_t left_;
};

// Collects everything written into memory.
class BytesWriter : public Writer {
 public:
  Error write(const char* buf, size_t n) override {
    data_.append(buf, n);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }
  void reset() { data_.clear(); }

 private:
  std::string data_;
};

// Copies until the end of src. *written gets the bytes written even on failure.
Error copy(Writer& dst, Reader& src, int64_t* written = nullptr);

// Reads src to its end.
Result<std::string> readAll(Reader& src);

// Reads and discards src to its end.
Error drain(Reader& src);

}  // namespace common
