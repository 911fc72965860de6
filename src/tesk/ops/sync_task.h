// The work items of a sync run's queue.
#pragma once

#include <memory>
#include <string>
#include <variant>

namespace tesk {

// The record of a directory whose vanished entries are being removed
// (ops/sync.cc).
struct PendingRemovals;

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
  // The record of the directory it vanished from, which lists it until its
  // removal succeeded.
  std::shared_ptr<PendingRemovals> parent;
};

using SyncJob = std::variant<syncTask, delTask>;

}  // namespace tesk
