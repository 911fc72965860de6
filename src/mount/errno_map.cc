/*
 * Sorts an error by its concrete type: a service error by HTTP status, a system error by its own
 * code. Results are positive errno values, which the file system methods negate.
 */
#include "mount/errno_map.h"

#include <cerrno>

#include "nimbra/errors.h"
#include "nimbra/nimbra.h"

namespace mount {

int errnoOf(const common::Error& err) {
  if (!err) return 0;
  if (const auto* e = err.as<nimbra::Error>()) {
    switch (e->StatusCode) {
      case 404:
        return ENOENT;
      case 401:
      case 403:
        return EACCES;
      case 409:
        return EEXIST;
      case 413:
      case 507:
        return ENOSPC;
      default:
        return EIO;
    }
  }
  // A code of 0 becomes EIO, since returning 0 would read as success.
  if (const auto* s = err.as<common::SysError>()) return s->code() != 0 ? s->code() : EIO;
  return EIO;
}

bool transientFailure(const common::Error& err) { return nimbra::isTransientFailure(err); }

bool isNotFound(const common::Error& err) {
  const auto* e = err.as<nimbra::Error>();
  return e && e->StatusCode == 404;
}

}  // namespace mount
