#include "nimbra/md5.h"

#include <openssl/md5.h>

#include "common/ascii.h"

// The one-shot digest functions rather than EVP, for the reason md5Str
// gives (encoding.cc): no provider start for a run that digests a body.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace nimbra {

Md5Stream::Md5Stream() : ctx_(new MD5_CTX) { MD5_Init(ctx_); }

Md5Stream::~Md5Stream() { delete ctx_; }

void Md5Stream::update(const char* data, size_t n) {
  if (n > 0) MD5_Update(ctx_, data, n);
}

std::string Md5Stream::hexDigest() {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, ctx_);
  MD5_Init(ctx_);
  return common::hexLower(digest, sizeof digest);
}

}  // namespace nimbra

#pragma GCC diagnostic pop
