// The action of a sub-command whose behaviour has not been built yet: a
// clear failure, never a silent success.
#pragma once

#include <cstdint>
#include <string>

#include "tesk/command.h"
#include "tesk/console.h"

namespace tesk::commands {

inline Action notAvailable(std::string name) {
  return [name](Context&) { PrintErrorAndExit("%s: not available in this build yet", name); };
}

// The worker count of the bulk commands: 1 to 10.
inline void checkWorkers(int64_t w) {
  if (w > 10 || w < 1) PrintErrorAndExit("max concurrent threads must between (1 - 10)");
}

inline const char* const kMtimeUsage =
    "file's data was last modified n*24 hours ago, same as linux find command.";

}  // namespace tesk::commands
