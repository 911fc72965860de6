// MD5 of bytes fed in order: the digest of a body computed while it streams,
// so that no second pass over the data is needed.
#pragma once

#include <cstddef>
#include <string>

struct MD5state_st;

namespace nimbra {

class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void update(const char* data, size_t n);
  // 32 lower-case hexadecimal digits of everything fed so far; the stream
  // starts afresh afterwards.
  std::string hexDigest();

 private:
  MD5state_st* ctx_;
};

}  // namespace nimbra
