// Removal: single objects, directories depth first, and the selection of a
// pattern or time filter inside a directory.
#include <shared_mutex>
#include <string>

#include "common/lexpath.h"
#include "tesk/console.h"
#include "tesk/ops/listing.h"
#include "tesk/session.h"

namespace tesk {

namespace lp = common::lexpath;

bool Session::rm(const std::string& path, bool async, bool folder) {
  if (dryRun) {
    update(DELETE_OK);
    if (IsVerbose.load()) Print("DELETE " + path + " OK" + kDryRunMark);
    return true;
  }
  nimbra::DeleteObjectConfig c;
  c.Path = path;
  c.Async = async;
  c.Folder = folder;
  auto err = updriver->Delete(c);
  // Already gone is as good as removed.
  if (!err || ops::isNotFound(err)) {
    update(DELETE_OK);
    PrintOnlyVerbose("DELETE %s OK", path);
    return true;
  }
  update(DELETE_FAIL);
  PrintError("DELETE %s FAIL %v", path, err);
  return false;
}

bool Session::rmDir(const std::string& path, bool async) {
  ops::Listing listing(updriver, path, false, [path](const common::Error& err) {
    if (!ops::isNotFound(err)) PrintErrorAndExit("ls %s: %v", path, err);
  });
  bool kept = false, all = true;
  while (auto entry = listing.next()) {
    const std::string child = lp::join({path, entry->Name});
    if (!filter.empty() && !filter.includes(lp::rel(filterRemoteRoot, child), entry->IsDir)) {
      kept = true;
      continue;
    }
    if (entry->IsDir) {
      // Under rules, a subdirectory that stays may hold what they leave
      // out: so does its parent then.
      if (!rmDir(child, async)) {
        all = false;
        kept = kept || !filter.empty();
      }
    } else {
      all = rmFile(child, async) && all;
    }
  }
  if (auto err = listing.wait(); err && !ops::isNotFound(err)) {
    // Refused entry names: everything else was removed; the run goes on.
    PrintError("ls %s: %v", path, err);
    ++listingFailures;
    all = false;
  }
  if (kept) return false;
  return rmEmptyDir(path, async) && all;
}

void Session::Rm(const std::string& path, const MatchConfig& match, bool async) {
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
  if (!exists) {
    if (match.ItemType != 1) PrintErrorAndExit("rm: cannot remove %s: No such file or directory", target);
    isDir = true;  // -d: what is already gone counts as removed
  }
  if (isDir && timedWhole) refuseTimedDir();
  if (isDir && match.Wildcard.empty()) {
    if (match.ItemType == 2) PrintErrorAndExit("rm: cannot remove %s: Is a directory, add -d/-a flag", target);
    rmDir(target, async);
  } else if (isDir) {
    ops::Listing listing(updriver, target, false,
                         [target](const common::Error& err) { PrintErrorAndExit("ls %s: %v", target, err); });
    while (auto entry = listing.next()) {
      if (!IsMatched(*entry, match)) continue;
      const std::string child = lp::join({target, entry->Name});
      if (entry->IsDir) {
        rmDir(child, async);
      } else {
        rmFile(child, async);
      }
    }
    if (auto err = listing.wait()) {
      PrintError("ls %s: %v", target, err);
      ++listingFailures;
    }
  } else if (match.Wildcard.empty()) {
    // A pattern selects entries of a directory; a file has none, so
    // "file/*" must not remove the file itself.
    auto info = updriver->GetInfo(target);
    if (info.err) PrintErrorAndExit("getinfo %s: %v", target, info.err);
    if (IsMatched(info.value, match)) rmFile(target, async);
  }
  // Failed deletions were reported one by one; the run must not look like
  // a success.
  int failed = 0;
  {
    std::shared_lock lock(smu);
    if (auto it = scores.find(DELETE_FAIL); it != scores.end()) failed = it->second;
  }
  if (failed > 0 || listingFailures > 0) detail::exitFailure();
}

}  // namespace tesk
