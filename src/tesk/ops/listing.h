// Pieces shared by ls, tree, rm and get: a directory listing run on a
// worker beside its consumer, the colouring of directory names and the JSON
// form of an entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "nimbra/nimbra.h"

namespace common {
class StopToken;
}  // namespace common

namespace tesk::ops {

// Queue capacity between a listing and its consumer.
inline constexpr size_t kListQueue = 50;

// How a listing walks and when it ends.
struct ListingOptions {
  bool descending = false;
  size_t queue = kListQueue;  // entries waiting for the consumer
  int maxTries = 0;           // attempts per page; 0: unlimited
  int maxLevel = 0;           // -1: the whole tree; below 2: direct entries only
  // An entry for which it is true is neither delivered nor listed below.
  std::function<bool(const nimbra::FileInfo&)> skip = {};
  // The run's stop: its stop ends the walk (the client's quit queue is
  // closed) and next() gives nothing more.
  std::shared_ptr<common::StopToken> stop = {};
  // When given with stop, a walk failure for which it returns an error ends
  // the run at once: the worker stops the token with that error, which the
  // owner of the run prints. Refused names never do: they come after every
  // other entry.
  std::function<common::Error(const common::Error&)> ending = {};
  // Pages asked for ahead (the client's PagesAhead).
  bool pagesAhead = false;
  // Runs the walk exactly once; a thread of the listing's own when empty.
  std::function<void(std::function<void()>)> spawn = {};
};

// The entries of one directory (by default its direct ones, with an
// unlimited retry budget) produced on a worker beside the consumer. The
// consumer takes entries with next() until it gives nullopt, then learns the
// outcome from wait().
class Listing {
 public:
  Listing(std::shared_ptr<nimbra::Nimbra> client, const std::string& path, ListingOptions options = {});
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  std::optional<nimbra::FileInfo> next();
  // An entry that is already waiting, without waiting for one.
  std::optional<nimbra::FileInfo> ready();
  // Moves up to max entries into *out, waiting for at least one; false once
  // nothing more comes.
  bool nextUpTo(std::vector<nimbra::FileInfo>* out, size_t max);
  const std::string& path() const;
  // Waits for the walk to end; its failure, if any.
  common::Error wait();
  // Ends the walk after the page in flight; the consumer still drains
  // what was queued and waits.
  void quit();
  // Stops the walk early (closes its quit queue and releases a blocked put)
  // and returns without waiting for a request in flight to finish.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The run's failure of a listing: "ls <path>: <error>".
common::Error listingFailure(const std::string& path, const common::Error& err);
// Ends the process with the reason of a stopped run; returns when the run
// was not stopped. Only the thread that owns the run calls it.
void exitIfStopped(const common::StopToken& stop);

// The service answered that the directory does not exist.
bool isNotFound(const common::Error& err);
// The walk delivered everything but refused some entry names.
bool isRefusedNames(const common::Error& err);

// One entry of a --json listing, without the line feed: name, path (the
// absolute remote path), type, size, time (RFC 3339, UTC), content_type and
// md5 when known. Names and paths keep their bytes (common::markInvalidBytes).
std::string jsonEntry(const nimbra::FileInfo& entry, const std::string& path);

// A directory name wrapped in blue when colour is wanted and standard
// output is a terminal.
std::string dirName(const std::string& name, bool color);

}  // namespace tesk::ops
