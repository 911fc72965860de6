// ASCII-only text helpers: what the wire formats define byte by byte,
// independent of any locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// s with the letters A to Z made lower case; every other byte is kept.
inline std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Whether a and b are the same text when the letters A to Z are taken for
// a to z; every other byte must be equal.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The hexadecimal digits by value.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends the two hexadecimal digits of a byte, lower case unless upper.
inline void appendHexByte(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? kHexUpper : kHexLower;
  out += digits[b >> 4];
  out += digits[b & 15];
}

// The bytes as lower-case hexadecimal, two digits a byte.
inline std::string hexLower(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) appendHexByte(out, bytes[i]);
  return out;
}

// s in double quotes for a message: '"' and '\' get a backslash, newline,
// tab and carriage return become \n \t \r, any other control byte \xHH;
// every other byte is kept.
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          appendHexByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The value (0 to 15) of a hexadecimal digit of either case, -1 for any
// other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace common
