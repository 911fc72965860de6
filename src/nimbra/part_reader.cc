#include "nimbra/part_reader.h"

#include <algorithm>
#include <cstring>

namespace nimbra {

namespace {

// Lets md5File walk a part reader, which is a reader and a seeker but not a
// ReadSeeker.
class WindowSeeker : public common::ReadSeeker {
 public:
  explicit WindowSeeker(fragmentFile& f) : f_(f) {}
  common::Error read(char* buf, size_t cap, size_t* n) override { return f_.read(buf, cap, n); }
  common::Error seek(int64_t offset, int whence, int64_t* pos) override {
    return f_.seek(offset, whence, pos);
  }

 private:
  fragmentFile& f_;
};

}  // namespace

common::Error SpanReader::read(char* buf, size_t cap, size_t* n) {
  *n = std::min(cap, left_);
  std::memcpy(buf, data_, *n);
  data_ += *n;
  left_ -= *n;
  return {};
}

common::Error fragmentFile::read(char* buf, size_t cap, size_t* n) {
  *n = 0;
  if (cursor_ >= limit_) return {};
  const int64_t left = limit_ - cursor_;
  if (int64_t(cap) > left) cap = size_t(left);
  // A positional read keeps the window honest even when the shared file's
  // offset was moved by someone else.
  common::Error err = realFile_->readAt(buf, cap, offset_ + cursor_, n);
  cursor_ += int64_t(*n);
  return err;
}

common::Error fragmentFile::seek(int64_t position, int whence, int64_t* pos) {
  if (pos) *pos = 0;
  if (whence != 0) return common::newError("whence must be 0");
  cursor_ = position;
  int64_t real = 0;
  common::Error err = realFile_->seek(offset_ + position, 0, &real);
  if (pos) *pos = real - offset_;
  return err;
}

std::string fragmentFile::MD5() {
  WindowSeeker ws(*this);
  auto r = md5File(ws);
  if (r.err) return "";
  return r.value;
}

common::Error fragmentFile::Stat() const { return common::newError("fragmentFile not implement Stat()"); }

common::Result<std::unique_ptr<fragmentFile>> newFragmentFile(common::File* file, int64_t offset,
                                                              int64_t length) {
  auto f = std::make_unique<fragmentFile>(file, offset, length);
  if (common::Error err = f->seek(0, 0, nullptr)) return {nullptr, err};
  return {std::move(f), {}};
}

}  // namespace nimbra
