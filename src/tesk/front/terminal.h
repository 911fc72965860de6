// Console input for the interactive login: words from standard input and a
// password read with echo switched off.
#pragma once

#include <string>

#include "common/error.h"

namespace tesk {

// Reads one word (up to white space) from fd and discards the rest of its
// line. An empty line gives an empty word and an error, as does the end of
// input before any word.
common::Result<std::string> readWord(int fd);

// Reads one line from fd, nothing after it. The line feed (and a carriage
// return before it) is dropped; the end of input before any byte is an error.
common::Result<std::string> readLine(int fd);

// Reads one line from fd with echo switched off when fd is a terminal, else
// the next line as readLine does (a script's pipe).
common::Result<std::string> readPassword(int fd);

}  // namespace tesk
