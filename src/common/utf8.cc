/*
 * utf8SequenceAt judges one position, and both the whole-text check and the marking advance by the
 * length it gives. On a length of 0 validUTF8 stops, while appendMarkedAt takes one byte and goes
 * on, so both loops move forward at each step.
 */
#include "common/utf8.h"

namespace common {

size_t utf8SequenceAt(std::string_view s, size_t i, uint32_t* cp) {
  if (i >= s.size()) return 0;
  // Bytes past the end read as 0, which is no continuation byte, so a cut sequence fails the tests
  // below.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned c = b(0);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    n = 1, v = c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the limits: after E0 a value below A0 would be overlong, after ED
    // one above 9F a surrogate.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!(b(1) >= lo && b(1) <= hi && cont(2))) return 0;
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!(b(1) >= lo && b(1) <= hi && cont(2) && cont(3))) return 0;
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (b(k) & 0x3F);
  if (cp) *cp = v;
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUTF8Char3(std::string& out, unsigned cp) {
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

size_t appendMarkedAt(std::string& out, std::string_view s, size_t i) {
  const size_t n = utf8SequenceAt(s, i);
  if (n == 0) {
    appendUTF8Char3(out, kByteMark);
    // Byte 0xFF becomes U+F7FF, still below kByteMark, so an escaped byte cannot be mistaken for a
    // doubled mark.
    appendUTF8Char3(out, 0xF700 + static_cast<unsigned char>(s[i]));
    return 1;
  }
  if (n == 3 && decodeUTF8Char3(s, i) == kByteMark) appendUTF8Char3(out, kByteMark);
  out.append(s, i, n);
  return n;
}

std::string markInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) i += appendMarkedAt(out, s, i);
  return out;
}

}  // namespace common
