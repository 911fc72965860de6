// Serving a remote directory at a local mount point until it is unmounted
// (fusermount3 -u) or the process is asked to stop (SIGINT, SIGTERM): then
// the pending uploads are finished, within the options' drain limit, and
// the mount point is released.
#pragma once

#include "common/error.h"
#include "mount/options.h"

namespace nimbra {
class Nimbra;
}  // namespace nimbra

namespace mount {

struct MountResult {
  common::Error err;    // the mount could not start
  int leftStaged = 0;   // changed files the service still lacks, kept staged
  bool stopped = false; // ended by a signal
};

MountResult runMount(nimbra::Nimbra& client, const MountOptions& opts);

}  // namespace mount
