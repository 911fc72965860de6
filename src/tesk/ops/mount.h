// What mount is told by its command.
#pragma once

#include <cstdint>
#include <string>

#include "tesk/ops/run_options.h"

namespace tesk {

struct MountOptions {
  RunOptions run{};  // workers: read-ahead ranges and the parts of a large upload at once
  bool readOnly = false;
  bool allowOther = false;
  int64_t dirCacheSeconds = 60;
  std::string cacheDir{};  // empty: .tesk.mount beside the configuration file
  int64_t cacheMem = 256LL << 20;
  int64_t cacheMaxSize = 10LL << 30;
};

}  // namespace tesk
