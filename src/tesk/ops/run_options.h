// What every operation is told of its run by the command that starts it,
// and the one step every change goes through in a dry run.
#pragma once

#include <functional>
#include <string>

#include "tesk/ops/match.h"
#include "tesk/ops/retry.h"

namespace tesk {

// The end of every line of a dry run that tells what would have been done.
inline constexpr const char* kDryRunMark = " (dry run)";

// The switches a run shares with every step of it. Each command builds its
// family's options (LsOptions, GetOptions, ...) holding one of these and
// hands them to its operation: nothing of a run is kept on the session.
struct RunOptions {
  // -q: no success lines, no progress bars.
  bool quiet = false;
  // --dry-run: everything is read, walked and listed as usual, nothing is
  // changed (no mutating request, no local write, no record), and each line
  // that tells of a change ends with kDryRunMark.
  bool dryRun = false;
  // --include/--exclude rules of a transfer, tested against paths from the
  // root of each tree.
  PathFilter filter;
  // -w: files or ranges moved at once.
  int workers = 1;
  // --checksum: digests sent with each upload for the service to check, or
  // each downloaded file checked against the service's digest.
  bool checksum = false;
  // The pause after a failed attempt of an entry of a directory download
  // (attempt number from 1); tests make it short.
  std::function<void(int)> retryPause = [](int attempt) { growingRandomPause(attempt, retryPauseUnit()); };
};

// What a dry run tells: the kind of change decides the words of the line.
enum class Change {
  Get,          // "get SUBJECT to TARGET"
  Put,          // "put SUBJECT to TARGET"
  Mkdir,        // "mkdir SUBJECT"
  Delete,       // "DELETE SUBJECT OK"
  Move,         // "MOVE SUBJECT TARGET OK"
  Copy,         // "COPY SUBJECT TARGET OK"
  RemoveLocal,  // "remove SUBJECT": a local file or directory
};

// The step before every change an operation makes. In a dry run it prints
// the change's line ending in kDryRunMark (unless quiet; the names escaped
// on a terminal, as every output line's) and returns true:
// the caller skips the change. Otherwise it returns false and prints nothing.
// What belongs to a change already told (the record a sync writes after an
// upload it reports) tests run.dryRun itself.
bool skipInDryRun(const RunOptions& run, Change kind, const std::string& subject, const std::string& target = {});

}  // namespace tesk
