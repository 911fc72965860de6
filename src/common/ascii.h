// ASCII-only text helpers: what the wire formats define byte by byte,
// independent of any locale.
#pragma once

#include <string>

namespace common {

// s with the letters A to Z made lower case; every other byte is kept.
inline std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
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
