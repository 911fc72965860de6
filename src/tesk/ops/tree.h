// What tree is told by its command.
#pragma once

#include "tesk/ops/run_options.h"

namespace tesk {

struct TreeOptions {
  RunOptions run{};
  bool color = false;  // -color: directory names coloured on a terminal
  bool json = false;   // --json: one JSON object a line per entry, nothing else
};

}  // namespace tesk
