// What get is told by its command.
#pragma once

#include "tesk/ops/match.h"
#include "tesk/ops/run_options.h"

namespace tesk {

struct GetOptions {
  RunOptions run{};      // workers, --checksum, the rules, --dry-run
  MatchConfig match{};   // pattern, --mtime, --start and --end
  bool cont = false;   // -c: only the missing tail of a local copy is fetched
  // --delete: after a directory get, what lies below the target and is not
  // on the service is removed, unless the rules leave it out.
  bool deleteExtra = false;
};

}  // namespace tesk
