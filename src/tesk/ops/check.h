// What check is told by its command.
#pragma once

#include "tesk/ops/run_options.h"

namespace tesk {

struct CheckOptions {
  RunOptions run{};         // workers, the rules
  bool sizeOnly = false;  // --size-only: sizes compared, no digests
};

}  // namespace tesk
