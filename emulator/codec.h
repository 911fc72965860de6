// Small encodings the emulator needs on its own: digests, Base64, percent
// decoding, form decoding and HTTP dates. Independent of the client library
// on purpose, so that a shared mistake cannot hide on both sides.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

std::string md5Hex(std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);  // 20 raw bytes
std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);

// Incremental MD5 (for streamed bodies).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, size_t n);
  std::string hexDigest() const;  // of the bytes so far; more may follow
 private:
  void* ctx_;
};

// Strict percent decoding: a "%" must be followed by two hexadecimal digits.
// "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

// application/x-www-form-urlencoded: "+" is a blank; repeated keys keep the
// first value. nullopt when an escape is malformed.
std::optional<std::multimap<std::string, std::string>> parseForm(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" <-> seconds since the epoch.
std::string httpDate(std::time_t t);
std::optional<std::time_t> parseHttpDate(const std::string& text);

// One range of a "Range: bytes=..." header over an object of size bytes,
// inclusive; nullopt when it is malformed or cannot be satisfied.
struct ByteRange {
  int64_t start = 0, end = -1;
};
std::optional<ByteRange> parseRange(const std::string& h, int64_t size);

bool isLowerHex32(std::string_view s);
std::string lower(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::optional<int64_t> parseInt(std::string_view s);  // whole text, decimal, optional sign

}  // namespace emu
