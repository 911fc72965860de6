// What mv and cp are told by their commands.
#pragma once

#include "tesk/ops/run_options.h"

namespace tesk {

struct MoveOptions {
  RunOptions run{};  // workers, the rules, --dry-run
};

}  // namespace tesk
