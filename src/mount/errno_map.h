// What the file system tells a program about a failure of the service.
#pragma once

#include "common/error.h"

namespace mount {

// The errno for a failed request: ENOENT for 404, EACCES for 401 and 403,
// EEXIST for 409, ENOSPC for 507 (and 413, the service refusing the size),
// EIO for the rest; a local failure keeps its own errno.
int errnoOf(const common::Error& err);

// A failure a fresh attempt of a safe request may not meet: 5xx, 429, or
// the connection failing before an answer.
bool transientFailure(const common::Error& err);

// True for a 404 answer.
bool isNotFound(const common::Error& err);

}  // namespace mount
