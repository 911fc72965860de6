// The work items of a sync run's queue.
#pragma once

#include <string>
#include <variant>

namespace tesk {

// A file to synchronise.
struct syncTask {
  std::string src;   // absolute local path
  std::string dest;  // remote path
  bool isdir = false;
};

// An entry that vanished locally since the last run; removed with --delete.
struct delTask {
  std::string src;
  std::string dest;
  bool isdir = false;
};

using SyncJob = std::variant<syncTask, delTask>;

}  // namespace tesk
