// The removals of rm, which sync also uses for what vanished locally: one
// object, or a directory depth first.
#pragma once

#include <memory>
#include <string>

#include "tesk/ops/match.h"
#include "tesk/ops/run_options.h"

namespace common {
class StopToken;
}  // namespace common

namespace tesk {

class Session;

// What rm is told by its command.
struct RmOptions {
  RunOptions run{};
  MatchConfig match{};   // pattern, --mtime, -d/-a
  bool async = false;  // -async: the service removes in the background
};

namespace ops {

// One run of removals on a session.
struct Removal {
  Session& session;
  // --dry-run and -q; under rules (sync's), what they leave out stays.
  const RunOptions& options;
  bool async = false;  // the service removes in the background
  // The run's stop: a listing failure that ends the run stops it with its
  // message, which the owner of the run prints; removals then end.
  std::shared_ptr<common::StopToken> stop;
  // The remote root that the rules' paths start from.
  std::string filterRoot{};
  // Listings that failed without ending the run (entry names refused); the
  // command then ends with status -1 after doing the rest.
  int listingFailures = 0;
};

// Removes a directory depth first: its entries, then itself. Entries the
// run's rules leave out (below filterRoot) stay, and so does every
// directory above them. True when all of it is gone.
bool rmDir(Removal& run, const std::string& path);
// Removes one object and reports it, counting DELETE_OK or DELETE_FAIL
// (an object already gone counts as removed); true for DELETE_OK.
bool rm(Removal& run, const std::string& path, bool folder);
inline bool rmFile(Removal& run, const std::string& path) { return rm(run, path, false); }
inline bool rmEmptyDir(Removal& run, const std::string& path) { return rm(run, path, true); }

}  // namespace ops

}  // namespace tesk
