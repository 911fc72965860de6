#include "common/shown.h"

#include <cstdint>

#include "common/ascii.h"
#include "common/utf8.h"

namespace common {

namespace {

// A code point a terminal would act on, given as \uXXXX.
bool escapedCodePoint(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the sequence at s[i] when it is shown as it is, 0 when it is
// escaped.
size_t keptAt(std::string_view s, size_t i, bool lines) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (lines && (c == '\n' || c == '\t')) return 1;
  if (c < 0x80) return 0;
  uint32_t cp = 0;
  const size_t n = utf8SequenceAt(s, i, &cp);
  return n == 0 || escapedCodePoint(cp) ? 0 : n;
}

bool needsEscape(std::string_view s, bool lines) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = keptAt(s, i, lines);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

std::string escape(std::string_view s, bool lines) {
  if (!needsEscape(s, lines)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = keptAt(s, i, lines)) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    const size_t n = c < 0x80 ? 0 : utf8SequenceAt(s, i, &cp);
    if (n == 0) {  // an ASCII control or a byte outside valid UTF-8
      out += "\\x";
      appendHexByte(out, c);
      i += 1;
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(cp >> shift) & 0xF];
    i += n;
  }
  return out;
}

}  // namespace

bool needsShownEscape(std::string_view s) { return needsEscape(s, false); }
std::string escapeShown(std::string_view s) { return escape(s, false); }
std::string escapeShownLines(std::string_view s) { return escape(s, true); }

}  // namespace common
