// Local trees as put, upload and sync walk them: one directory read at a
// time in ascending byte order of the names, links followed, and a guard
// against a link that leads back into the walk's own path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "tesk/state/db.h"

namespace tesk {

class PathFilter;

// One entry of a local directory with what its lookup saw.
struct localEntry {
  fileMeta meta;
  int64_t mtimeNs = 0;
  bool looked = false;  // the lookup succeeded (a broken link fails it)
  bool special = false;  // looked up as a FIFO, socket or device
};
// The entries of a local directory, "." and ".." left out, in ascending byte
// order of their names; an entry is a directory when it names one after
// links are followed. Fails with "open" or "readdirent" and no entries.
common::Result<std::vector<localEntry>> readLocalDir(const std::string& dir);

// The directories a depth-first walk is inside of, by device and inode. A
// link followed back to one of them would never end: enter refuses it.
class WalkAncestors {
 public:
  // Enters the directory of that device and inode (as a lookup that follows
  // links gives them); fails, without entering, when the walk is inside of
  // it already.
  common::Error enter(uint64_t dev, uint64_t ino);
  // Leaves the directory entered last.
  void leave() { stack_.pop_back(); }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> stack_;
};

// Everything under path, depth first, each directory before its contents,
// links followed. visit(path, info, err): a link back to a directory the walk
// is inside of comes once, with WalkAncestors' failure, and is not entered; what
// cannot be looked up (a broken link) comes as a file with the lookup's
// failure; a directory that cannot be read comes with that failure. Entries
// the filter leaves out (tested against the path from the walk's start) are
// passed over, a directory with everything below it.
using WalkVisitor = std::function<void(const std::string&, const common::FileStat&, const common::Error&)>;
void walkLocal(const std::string& path, const PathFilter& filter, const WalkVisitor& visit);

}  // namespace tesk
