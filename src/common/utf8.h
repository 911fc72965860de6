// UTF-8 checks for text that comes from outside: the network, files, the
// command line.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or
// 0 when none does (overlong forms and surrogates are not well formed).
size_t utf8SequenceAt(std::string_view s, size_t i);

bool validUTF8(std::string_view s);

// The reason given for a local name that is not sent: the service's listings
// and the sync records carry names as UTF-8 text, where other bytes would
// come back as U+FFFD, another name.
inline constexpr const char* kNotUTF8Name = "name is not valid UTF-8";

}  // namespace common
