// The bodies of parts: fragmentFile, a window onto an open local file, and
// SpanReader, a part held in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "common/io.h"
#include "nimbra/nimbra.h"

namespace nimbra {

class fragmentFile : public NimbraPutReader, public common::Seeker {
 public:
  // The file is shared with the caller and never closed here.
  fragmentFile(common::File* realFile, int64_t offset, int64_t limit)
      : realFile_(realFile), offset_(offset), limit_(limit) {}

  common::Error read(char* buf, size_t cap, size_t* n) override;
  common::Error seek(int64_t position, int whence, int64_t* pos) override;
  int64_t Copyed() const override { return cursor_; }
  int64_t Len() const override { return limit_; }
  std::string MD5() override;
  common::Error Stat() const;
  common::Error Close() { return {}; }

 private:
  common::File* realFile_;
  int64_t offset_, limit_, cursor_ = 0;
};

// Reads a part held in memory, without copying it first.
class SpanReader : public common::Reader {
 public:
  SpanReader(const char* data, size_t n) : data_(data), left_(n) {}
  common::Error read(char* buf, size_t cap, size_t* n) override;

 private:
  const char* data_;
  size_t left_;
};

common::Result<std::unique_ptr<fragmentFile>> newFragmentFile(common::File* file, int64_t offset,
                                                              int64_t length);

}  // namespace nimbra
