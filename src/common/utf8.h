// UTF-8 checks for text that comes from outside: the network, files, the
// command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The one UTF-8 decoder. Length of the well-formed sequence that starts at
// s[i] (1 to 4), its code point stored in *cp when cp is given; 0 when none
// does, *cp then left alone. Not well formed: overlong forms, surrogates,
// code points above U+10FFFF, a sequence cut short by the end of s, and any
// i at or past the end.
size_t utf8SequenceAt(std::string_view s, size_t i, uint32_t* cp = nullptr);

bool validUTF8(std::string_view s);

// Any bytes carried losslessly as valid UTF-8: a byte B that does not start a
// well-formed sequence becomes kByteMark followed by U+F700 + B (B is 0x80 or
// above), and a kByteMark of the text itself is doubled.
inline constexpr unsigned kByteMark = 0xF8FF;
std::string markInvalidBytes(std::string_view s);
// The marked form of what starts at s[i] (one sequence or one byte) appended
// to out; the number of bytes of s it took.
size_t appendMarkedAt(std::string& out, std::string_view s, size_t i);
// Appends a code point of the three-byte range (U+0800 to U+FFFF).
void appendUTF8Char3(std::string& out, unsigned cp);
// The code point of the three-byte sequence at s[i] (already checked).
inline unsigned decodeUTF8Char3(std::string_view s, size_t i) {
  uint32_t cp = 0;
  utf8SequenceAt(s, i, &cp);
  return cp;
}

// The reason given for a local name that is not sent: the service's listings
// and the sync records carry names as UTF-8 text, where other bytes would
// come back as U+FFFD, another name.
inline constexpr const char* kNotUTF8Name = "name is not valid UTF-8";

}  // namespace common
