// What ls is told by its command.
#pragma once

#include <cstdint>

#include "tesk/ops/match.h"
#include "tesk/ops/run_options.h"

namespace tesk {

struct LsOptions {
  RunOptions run{};
  MatchConfig match{};   // pattern, --mtime, -d
  int64_t count = 0;   // -c: at most this many lines when above 0
  bool reverse = false;  // -r
  bool color = false;    // -color: directory names coloured on a terminal
  bool json = false;     // --json: one JSON object a line per entry, nothing else
};

}  // namespace tesk
