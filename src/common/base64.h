// Base64 with the standard alphabet and "=" padding (OpenSSL does the coding).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The padded text, no line breaks.
std::string base64Encode(std::string_view bytes);

// Decodes a padded text; line breaks ("\n", "\r") anywhere are skipped.
// Refused: a length (without the breaks) that is not a multiple of four, a
// byte outside the alphabet, "=" anywhere but as one or two bytes closing
// the last group. The error reads "illegal base64 data at input byte N",
// N the offset in text of the byte found wrong (text's length when only the
// length is).
Result<std::string> base64Decode(std::string_view text);

}  // namespace common
