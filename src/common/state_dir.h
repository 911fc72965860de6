// Directories that hold a user's private state (staged files, caches):
// made 0700 when missing, and refused when they are a link, belong to
// another user or are open to others, since whoever can write there can
// change what is later read back or sent.
#pragma once

#include <string>

#include "common/error.h"

namespace common {

// Makes path (and its missing parents, the last one 0700) when absent, then
// checks it: a directory, not a symbolic link, owned by the effective user,
// with no access for the group or others. Errors name the path and say why
// ("state directory PATH is a symbolic link; refused").
Error ensureStateDir(const std::string& path);

// The check alone, on a directory that must already exist.
Error checkStateDir(const std::string& path);

}  // namespace common
