// UTF-8 checks for text that comes from outside: the network, files, the
// command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or
// 0 when none does (overlong forms and surrogates are not well formed).
size_t utf8SequenceAt(std::string_view s, size_t i);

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
unsigned decodeUTF8Char3(std::string_view s, size_t i);

// The reason given for a local name that is not sent: the service's listings
// and the sync records carry names as UTF-8 text, where other bytes would
// come back as U+FFFD, another name.
inline constexpr const char* kNotUTF8Name = "name is not valid UTF-8";

}  // namespace common
