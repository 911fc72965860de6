// What du is told by its command.
#pragma once

#include "tesk/ops/run_options.h"

namespace tesk {

struct DuOptions {
  RunOptions run{};      // workers, the rules
  int maxDepth = -1;   // --max-depth: the deepest level printed (-1: all)
  bool human = false;  // -h: sizes as info prints them
  bool json = false;   // --json: one JSON object a line per directory
};

}  // namespace tesk
