// Text from outside (the service's names and messages) made safe to show:
// nothing in it can move the cursor, set a title, clear the screen or turn
// the order of what follows.
#pragma once

#include <string>
#include <string_view>

namespace common {

// True when s holds anything escapeShown changes.
bool needsShownEscape(std::string_view s);

// s with the characters a terminal acts on written as escapes, the rest kept:
// the C0 controls (tab and line feed too) and DEL as "\x1b"-style escapes,
// the C1 controls (U+0080 to U+009F), U+2028, U+2029 and the bidirectional
// controls (U+202A to U+202E, U+2066 to U+2069) as "\u202e"-style escapes,
// and every byte that is not part of valid UTF-8 as "\xff"-style escapes;
// hex digits are lower case. A backslash of s is kept as it is.
std::string escapeShown(std::string_view s);

// The same with line feeds and tabs kept: for a whole message whose lines
// and columns are the program's own.
std::string escapeShownLines(std::string_view s);

}  // namespace common
