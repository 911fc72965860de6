// Sorted snapshots of the directories being paged through, so that a page
// costs what it holds instead of a read and sort of the whole directory.
#pragma once

#include "store.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emu {

using Entries = std::vector<DirEntry>;

class Listings {
 public:
  // The entries of a directory as Store::list gives them, or null when it
  // cannot be read. A snapshot is kept for directories of more than keepAbove
  // entries and used while the directory's change time stays the same.
  std::shared_ptr<const Entries> entries(Store& store, const std::string& bucket, const std::string& key,
                                         size_t keepAbove);

 private:
  using Clock = std::chrono::steady_clock;
  struct Snapshot {
    dev_t dev;
    ino_t ino;
    timespec ctime, mtime;
    std::shared_ptr<const Entries> entries;
    Clock::time_point used;
  };
  std::mutex mu_;
  std::map<std::string, Snapshot> snaps_;  // bucket + key -> snapshot
};

}  // namespace emu
