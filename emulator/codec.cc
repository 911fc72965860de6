/*
 * Converts between raw bytes and the text forms found in HTTP headers and forms. The parsers
 * report bad input as nullopt, so a caller can tell it from an empty result. They build on each
 * other: parseForm cuts its text with split and decodes both halves with percentDecode, and
 * parseRange reads its numbers with parseInt. Md5 alone carries state from call to call, which is
 * why it cannot be copied.
 */
#include "codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "common/ascii.h"

namespace emu {

// The context is kept as a void pointer, so the header needs no OpenSSL types; each use casts it
// back.
Md5::Md5() {
  auto* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  ctx_ = c;
}
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Md5::update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
std::string Md5::hexDigest() const {
  // Ends a copy, so that the digest can still take more bytes or be asked again.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const bool ok = c && EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(ctx_)) == 1 && EVP_DigestFinal_ex(c, d, &n) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) throw std::bad_alloc();  // the copy is the only step that can fail
  static const char* hx = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hx[d[i] >> 4];
    out += hx[d[i] & 15];
  }
  return out;
}

std::string md5Hex(std::string_view data) {
  Md5 m;
  m.update(data.data(), data.size());
  return m.hexDigest();
}

std::string hmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  // The length is given because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(out), n);
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  // Without the cast, a byte from 0x80 up could turn negative where char is signed and spoil the
  // higher bits of v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Three bytes make 24 bits, read as four 6-bit digits: "Man" is 0x4d616e and gives "TWFu". The
  // bound adds to i because size() - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left fills two digits ("M" gives "TQ=="), two bytes left fill three ("Ma" gives
  // "TWE="). The missing low bits are zero.
  if (i + 1 == in.size()) {
    unsigned v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned v = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    int d;
    if (c == '=') {
      // Padding may stand only in the last two places, and the check on pad below refuses a digit
      // after it.
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating zero of the table, so a zero byte needs its own test.
    if (!p || c == 0) return std::nullopt;
    d = int(p - kB64);
    v = (v << 6) | unsigned(d);
    bits += 6;
    // bits counts the bits of v not yet written. After two digits it is 12: one byte goes out and
    // 4 bits stay for the next digit. Older bits shifted out of v have already been written.
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 0xff);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie within the text: "%41" passes and gives 65, "A", while "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = common::hexDigitValue(s[i + 1]), l = common::hexDigitValue(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

std::optional<std::multimap<std::string, std::string>> parseForm(std::string_view text) {
  std::multimap<std::string, std::string> out;
  if (text.empty()) return out;
  for (auto& pair : split(text, '&')) {
    // Empty pieces, as in "a=1&&b=2", are skipped. A name without "=" gets an empty value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Plus signs are replaced before the escapes are decoded, so that a "%2B" still comes out as a
    // plus.
    for (auto& c : k) if (c == '+') c = ' ';
    for (auto& c : v) if (c == '+') c = ' ';
    auto dk = percentDecode(k), dv = percentDecode(v);
    if (!dk || !dv) return std::nullopt;
    // A repeated key adds a further entry, after the earlier ones with the same key.
    out.emplace(*dk, *dv);
  }
  return out;
}

static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The names come from the tables above and not from strftime, whose names follow the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  // Only the fixed form is accepted: that is what the client sends.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s.substr(25) != " GMT") return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, wday = -1, mon = -1;
  for (int i = 0; i < 7; ++i) if (s.compare(0, 3, kDays[i]) == 0) wday = i;
  for (int i = 0; i < 12; ++i) if (s.compare(8, 3, kMonths[i]) == 0) mon = i;
  if (wday < 0 || mon < 0) return std::nullopt;
  // Digits only: from_chars alone would take "-9" as a minute.
  auto num = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  if (!num(5, 2, day) || s[7] != ' ' || s[11] != ' ' || !num(12, 4, year) || s[16] != ' ' ||
      !num(17, 2, hh) || s[19] != ':' || !num(20, 2, mm) || s[22] != ':' || !num(23, 2, ss))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm carries values that are out of range into the next unit, so 30 Feb 2024 becomes 1
  // March. Converting back exposes this, as the day no longer agrees, and a wrong weekday shows
  // the same way. A minute of 60 could leave the day unchanged, hence the separate limits. Second
  // 60 passes if its carry stays within the day.
  std::time_t t = timegm(&tm);
  std::tm check{};
  gmtime_r(&t, &check);
  if (check.tm_mday != day || check.tm_wday != wday || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return t;
}

std::optional<ByteRange> parseRange(const std::string& h, int64_t size) {
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // parseInt takes a sign, which a range must not have, so the digits are checked first.
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  ByteRange r;
  // A suffix range counts from the end: "bytes=-500" of 1000 bytes is 500 to 999. A suffix longer
  // than the object starts at 0.
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    auto n = parseInt(b);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    r.start = std::max<int64_t>(0, size - *n);
    r.end = size - 1;
    return r;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  auto s = parseInt(a);
  // This also refuses each start in an empty object.
  if (!s || *s >= size) return std::nullopt;
  r.start = *s;
  r.end = size - 1;
  if (!b.empty()) {
    auto e = parseInt(b);
    if (!e || *e < *s) return std::nullopt;
    // An end past the object is cut back: "bytes=900-2000" of 1000 bytes is 900 to 999.
    r.end = std::min(*e, size - 1);
  }
  return r;
}

bool isLowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lower(std::string_view s) { return common::asciiLower(std::string(s)); }

// Gives one piece more than there are separators, empty ones included: "a::b" split at ":" has
// three pieces, and an empty text has one.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  // from_chars does not accept a leading plus, so it is stepped over here.
  if (*b == '+') ++b;
  int64_t v = 0;
  auto r = std::from_chars(b, s.data() + s.size(), v);
  // An overflow sets ec, and trailing text as in "12x" leaves ptr short of the end; both are
  // refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace emu
