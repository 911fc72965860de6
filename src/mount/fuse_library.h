// libfuse3 is opened when a mount starts instead of being linked: loading
// it at start-up cost every other command (pwd, ls, get...) for nothing.
// The library's functions that the mount calls go through the entry points
// fuse_library.cc defines under their own names, and work only once
// loadFuse() succeeded.
#pragma once

#include "common/error.h"

namespace mount {

// The library's name as the loader finds it.
inline constexpr const char* kFuseLibrary = "libfuse3.so.3";

// Opens libfuse3 and takes the functions the mount needs; the first call
// does it, later ones give its answer. A missing library or function is an
// error that says which.
common::Error loadFuse();

// The same from a library of that name, without keeping it: its opening
// and the functions it lacks, for the tests.
common::Error probeFuseLibrary(const char* name);

}  // namespace mount
