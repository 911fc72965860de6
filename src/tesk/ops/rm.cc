// Removal: single objects, directories depth first, and the selection of a
// pattern or time filter inside a directory.
#include <memory>
#include <string>

#include "common/lexpath.h"
#include "common/stop.h"
#include "tesk/front/console.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/rm.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;
using ops::isNotFound;
using ops::listingFailure;

namespace ops {

bool rm(Removal& run, const std::string& path, bool folder) {
  Session& s = run.session;
  if (skipInDryRun(run.options, Change::Delete, path)) {
    s.update(DELETE_OK);
    return true;
  }
  nimbra::DeleteObjectConfig c;
  c.Path = path;
  c.Async = run.async;
  c.Folder = folder;
  auto err = s.updriver->Delete(c);
  // Already gone is as good as removed.
  if (!err || isNotFound(err)) {
    s.update(DELETE_OK);
    if (!run.options.quiet) Print("DELETE %s OK", OutName(path));
    return true;
  }
  s.update(DELETE_FAIL);
  PrintError("DELETE %s FAIL %v", ErrName(path), err);
  return false;
}

bool rmDir(Removal& run, const std::string& path) {
  Session& s = run.session;
  const PathFilter& filter = run.options.filter;
  Listing listing(s.updriver, path,
                  {.stop = run.stop, .ending = [path](const common::Error& err) {
                     return isNotFound(err) ? common::Error() : listingFailure(path, err);
                   }});
  bool kept = false, all = true;
  while (auto entry = listing.next()) {
    const std::string child = lp::join({path, entry->Name});
    if (!filter.empty() && !filter.includes(lp::rel(run.filterRoot, child), entry->IsDir)) {
      kept = true;
      continue;
    }
    if (entry->IsDir) {
      // Under rules, a subdirectory that stays may hold what they leave
      // out: so does its parent then.
      if (!rmDir(run, child)) {
        all = false;
        kept = kept || !filter.empty();
      }
    } else {
      all = rmFile(run, child) && all;
    }
  }
  const common::Error err = listing.wait();
  // The run ends: nothing more is removed.
  if (run.stop->stopped()) return false;
  if (err && !isNotFound(err)) {
    // Refused entry names: everything else was removed; the run goes on.
    PrintError("ls %s: %v", path, err);
    ++run.listingFailures;
    all = false;
  }
  if (kept) return false;
  return rmEmptyDir(run, path) && all;
}

}  // namespace ops

void Session::Rm(const std::string& path, const RmOptions& opts) {
  const MatchConfig& match = opts.match;
  const std::string target = AbsPath(path);
  // A time filter selects files, or the entries a pattern picks; a whole
  // directory would go with everything in it, however new. A path that
  // names a directory by its form is refused before any request.
  auto refuseTimedDir = [&] {
    PrintErrorAndExit("rm: cannot remove %s: Is a directory, and --mtime selects only files or the entries of a "
                      "pattern; use %s with --mtime to remove its old entries",
                      target, lp::join({target, "*"}));
  };
  const bool timedWhole = match.TimeType != 0 && match.Wildcard.empty();
  const std::string last = lp::base(path);
  if (timedWhole && (path.empty() || path.back() == '/' || last == "." || last == "..")) refuseTimedDir();
  auto [isDir, exists] = IsNimbraDir(target);
  ops::Removal run{*this, opts.run, opts.async, std::make_shared<common::StopToken>()};
  if (!exists) {
    if (match.ItemType != 1) PrintErrorAndExit("rm: cannot remove %s: No such file or directory", target);
    isDir = true;  // -d: what is already gone counts as removed
  }
  if (isDir && timedWhole) refuseTimedDir();
  if (isDir && match.Wildcard.empty()) {
    if (match.ItemType == 2) PrintErrorAndExit("rm: cannot remove %s: Is a directory, add -d/-a flag", target);
    ops::rmDir(run, target);
  } else if (isDir) {
    ops::Listing listing(updriver, target,
                         {.stop = run.stop, .ending = [target](const common::Error& err) {
                            return ops::listingFailure(target, err);
                          }});
    while (auto entry = listing.next()) {
      if (!IsMatched(*entry, match)) continue;
      const std::string child = lp::join({target, entry->Name});
      if (entry->IsDir) {
        ops::rmDir(run, child);
      } else {
        ops::rmFile(run, child);
      }
    }
    if (auto err = listing.wait(); err && !run.stop->stopped()) {
      PrintError("ls %s: %v", target, err);
      ++run.listingFailures;
    }
  } else if (match.Wildcard.empty()) {
    // A pattern selects entries of a directory; a file has none, so
    // "file/*" must not remove the file itself.
    auto info = updriver->GetInfo(target);
    if (info.err) PrintErrorAndExit("getinfo %s: %v", target, info.err);
    if (IsMatched(info.value, match)) ops::rmFile(run, target);
  }
  // A listing that failed ends the run here, on the thread that owns it.
  ops::exitIfStopped(*run.stop);
  // Failed deletions were reported one by one; the run must not look like
  // a success.
  const int failed = scores.count(DELETE_FAIL);
  if (failed > 0 || run.listingFailures > 0) detail::exitFailure();
}

}  // namespace tesk
