#include "nimbra/encoding.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/ascii.h"
#include "common/base64.h"

namespace nimbra {

namespace {

bool isHex(char c) { return common::hexDigitValue(c) >= 0; }

// "/" counts as unreserved here, so a whole path can be escaped with its separators intact.
bool isUnreservedPathByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// Without "/", a slash inside a key or value becomes %2F.
bool isUnreservedFormByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string formEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreservedFormByte(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      common::appendHexByte(out, c, true);
    }
  }
  return out;
}

// Query decoding as a form: "+" is a blank, "%XY" a byte. A malformed escape
// makes the pair unreadable, and it is dropped.
bool formUnescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails. On failure out holds what
      // was decoded so far.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      *out += static_cast<char>(common::hexDigitValue(s[i + 1]) * 16 + common::hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

}  // namespace

std::string makeRFC1123Date(std::chrono::system_clock::time_point t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; a point before the epoch with a
  // fraction belongs to the second below.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// MD5 and HMAC-SHA1 sign every request, so they come from the one-shot
// digests, not EVP: the first digest through EVP starts the library's
// provider machinery, about 0.3 ms that every run would pay before its
// first request (as much as the whole of tesk pwd's own work). Those
// functions are marked deprecated in favour of EVP, hence the pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string md5Str(const std::string& text) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return common::hexLower(digest, sizeof digest);
}

std::string hmacSha1(const std::string& key, const std::string& data) {
  // HMAC as RFC 2104 builds it. Each thread keeps the two hash states of
  // the last key it used (its padded blocks hashed once), so a signature
  // costs the data's blocks and one block more.
  struct Keyed {
    bool set = false;
    std::string key;
    SHA_CTX inner, outer;
  };
  thread_local Keyed kept;
  if (!kept.set || kept.key != key) {
    unsigned char block[SHA_CBLOCK] = {};
    if (key.size() > SHA_CBLOCK) {
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA_CBLOCK];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA1_Init(&kept.inner);
    SHA1_Update(&kept.inner, pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    SHA1_Init(&kept.outer);
    SHA1_Update(&kept.outer, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    kept.key = key;
    kept.set = true;
  }
  unsigned char mac[SHA_DIGEST_LENGTH];
  SHA_CTX ctx = kept.inner;
  SHA1_Update(&ctx, data.data(), data.size());
  SHA1_Final(mac, &ctx);
  ctx = kept.outer;
  SHA1_Update(&ctx, mac, sizeof mac);
  SHA1_Final(mac, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

#pragma GCC diagnostic pop

std::string base64ToStr(const std::string& bytes) { return common::base64Encode(bytes); }

std::string escapeUri(const std::string& s) {
  size_t len = 0;
  for (unsigned char c : s) len += isUnreservedPathByte(c) ? 1 : 3;
  std::string out(len, '\0');
  size_t j = 0;
  for (unsigned char c : s) {
    if (isUnreservedPathByte(c)) {
      out[j++] = static_cast<char>(c);
    } else {
      out[j++] = '%';
      out[j++] = common::kHexUpper[c >> 4];
      out[j++] = common::kHexUpper[c & 15];
    }
  }
  return out;
}

// All or nothing: a first pass checks every escape, and one malformed escape returns the text
// unchanged, so "%41%zz" stays as it is and does not become "A%zz". A "+" is left alone.
std::string unescapeUri(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s;
    i += 2;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(common::hexDigitValue(s[i + 1]) * 16 + common::hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A key with an empty list adds nothing, while an empty value still gives "key=".
std::string formEncode(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string key = formEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += formEscape(v);
    }
  }
  return out;
}

// Adds to the existing query without replacing: "/p?a=1" with a=2 gives "/p?a=1&a=2". The old
// query is decoded and encoded again, so its pairs may be reordered and their escapes rewritten;
// the path is copied untouched.
std::string addQueryToUri(const std::string& uri, const std::map<std::string, std::string>& params) {
  size_t q = uri.find('?');
  std::string path = uri.substr(0, q);
  // A fragment is no part of a request URI.
  if (path.find('#') != std::string::npos) return uri;
  std::map<std::string, std::vector<std::string>> values;
  if (q != std::string::npos) {
    std::string query = uri.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // After the last pair start moves past the end, which stops the loop.
      start = amp == std::string::npos ? query.size() + 1 : amp + 1;
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string k, v;
      // Without "=" the whole pair is the key and the value is empty, so "a" comes out as "a=".
      if (!formUnescape(pair.substr(0, eq), &k)) continue;
      if (eq != std::string::npos && !formUnescape(pair.substr(eq + 1), &v)) continue;
      values[k].push_back(v);
    }
  }
  for (const auto& [k, v] : params) values[k].push_back(v);
  std::string query = formEncode(values);
  // A query that ends up empty also loses its "?".
  return query.empty() ? path : path + "?" + query;
}

std::string encodeQueryToPayload(const std::map<std::string, std::string>& params) {
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [k, v] : params) values[k].push_back(v);
  return formEncode(values);
}

}  // namespace nimbra
