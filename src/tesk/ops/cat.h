// What cat is told by its command.
#pragma once

#include "tesk/ops/run_options.h"

namespace tesk {

struct CatOptions {
  RunOptions run{};  // workers: the ranges of a large object at once
};

}  // namespace tesk
