// Pieces shared by ls, tree and rm: a directory listing run on a worker
// thread beside its consumer, the colouring of directory names and the
// JSON form of an entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "nimbra/nimbra.h"

namespace tesk::ops {

// Queue capacity between a listing and its consumer.
inline constexpr size_t kListQueue = 50;

// The direct entries of one directory (List with an unlimited retry budget)
// produced on a worker thread. The consumer takes entries with next() until
// it gives nullopt, then learns the outcome from wait().
class Listing {
 public:
  // onFailure, when given, runs on the worker as soon as the walk fails; the
  // failure is also returned by wait().
  Listing(std::shared_ptr<nimbra::Nimbra> client, const std::string& path, bool descending = false,
          std::function<void(const common::Error&)> onFailure = {});
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  std::optional<nimbra::FileInfo> next();
  // Joins the worker; the walk's failure, if any.
  common::Error wait();
  // Stops the walk early (closes its quit queue and releases a blocked put)
  // and returns without waiting for a request in flight to finish.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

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
