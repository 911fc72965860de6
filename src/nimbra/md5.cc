#include "nimbra/md5.h"

#include <openssl/evp.h>

#include "common/ascii.h"

namespace nimbra {

namespace {

// Fetched once: a digest set up by name looks the method up under the
// library's locks every time, which workers digesting many small files at
// once would contend for.
const EVP_MD* md5Method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched ? fetched : EVP_md5();
}

}  // namespace

Md5Stream::Md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md5Method(), nullptr); }

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(ctx_); }

void Md5Stream::update(const char* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_, data, n);
}

std::string Md5Stream::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  EVP_DigestInit_ex(ctx_, md5Method(), nullptr);
  return common::hexLower(digest, len);
}

}  // namespace nimbra
