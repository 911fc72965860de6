#include "nimbra/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <ctime>

#include "common/ascii.h"
#include "common/base64.h"

namespace nimbra {

namespace {

bool isHex(char c) { return common::hexDigitValue(c) >= 0; }

bool isUnreservedPathByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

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

std::string md5Str(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return common::hexLower(digest, len);
}

std::string hmacSha1(const std::string& key, const std::string& data) {
  // Every request is signed: fetching the algorithms and setting the key
  // each time cost several times the digest itself. They are fetched once,
  // and each thread keeps a context keyed with the last key it used.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Keyed {
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
    ~Keyed() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Keyed kept;
  unsigned char mac[EVP_MAX_MD_SIZE];
  bool ok = hmac != nullptr;
  if (ok && kept.ctx && kept.key == key) {
    ok = EVP_MAC_init(kept.ctx, nullptr, 0, nullptr) == 1;
  } else if (ok) {
    EVP_MAC_CTX_free(kept.ctx);
    kept.key.clear();
    kept.ctx = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    ok = kept.ctx && EVP_MAC_init(kept.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
    if (ok) kept.key = key;
  }
  size_t len = 0;
  ok = ok && EVP_MAC_update(kept.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
       EVP_MAC_final(kept.ctx, mac, &len, sizeof mac) == 1;
  if (!ok) {
    EVP_MAC_CTX_free(kept.ctx);
    kept.ctx = nullptr;
    kept.key.clear();
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
    len = n;
  }
  return std::string(reinterpret_cast<char*>(mac), len);
}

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
      start = amp == std::string::npos ? query.size() + 1 : amp + 1;
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string k, v;
      if (!formUnescape(pair.substr(0, eq), &k)) continue;
      if (eq != std::string::npos && !formUnescape(pair.substr(eq + 1), &v)) continue;
      values[k].push_back(v);
    }
  }
  for (const auto& [k, v] : params) values[k].push_back(v);
  std::string query = formEncode(values);
  return query.empty() ? path : path + "?" + query;
}

std::string encodeQueryToPayload(const std::map<std::string, std::string>& params) {
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [k, v] : params) values[k].push_back(v);
  return formEncode(values);
}

}  // namespace nimbra
