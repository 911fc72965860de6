/*
 * Converts between raw bytes and padded Base64, with OpenSSL's block functions doing the
 * arithmetic. Encoding is a single call into a buffer sized beforehand. Decoding first drops line
 * breaks and checks the remaining characters itself, so that a refusal can name the offending
 * input offset, and only then hands the compacted text to OpenSSL.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace common {

namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // One byte more for the terminating NUL the encoder writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string clean;
  std::vector<size_t> pos;  // offset in text of each kept character
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    clean.push_back(text[i]);
    pos.push_back(i);
  }
  // k indexes clean, and pos maps it back to the caller's text, so skipped line breaks still
  // count: in "QQ\n*=" the star has k = 2 but is reported at byte 3.
  auto illegal = [&](size_t k) {
    size_t at = k < pos.size() ? pos[k] : text.size();
    return Result<std::string>{{}, newError("illegal base64 data at input byte " + std::to_string(at))};
  };
  size_t pad = 0;
  for (size_t k = 0; k < clean.size(); ++k) {
    char c = clean[k];
    if (c == '=') {
      // Padding only at the end of the last quantum, at most two.
      size_t inQuantum = k % 4;
      if (inQuantum < 2) return illegal(k);
      for (size_t m = k; m < clean.size(); ++m) {
        if (clean[m] != '=') return illegal(k);
      }
      pad = clean.size() - k;
      if (clean.size() % 4 != 0 || pad > 2 || (pad == 1 && inQuantum != 3)) return illegal(k);
      break;
    }
    if (!isBase64Char(c)) return illegal(k);
  }
  if (clean.size() % 4 != 0) return illegal(clean.size());
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return illegal(0);
  // The block decoder counts three bytes for each group, padding included: "TQ==" gives n = 3 and
  // pad = 2, which leaves one byte.
  out.resize(static_cast<size_t>(n) - pad);
  return {out, {}};
}

}  // namespace common
