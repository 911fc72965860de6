// get: a file, a directory tree through the worker pool, and the
// name-range mode; each file is fetched by ops/get_file.h.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "common/stop.h"
#include "nimbra/nimbra.h"
#include "tesk/display/progress.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/get.h"
#include "tesk/ops/get_file.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/localpath.h"
#include "tesk/ops/match.h"
#include "tesk/ops/mirror.h"
#include "tesk/ops/range_fetch.h"
#include "tesk/ops/retry.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;
using ops::DigestMismatch;
using ops::examine;
using ops::GetRun;
using ops::getFileInto;
using ops::getFileWithProgress;
using ops::isLocalFailure;
using ops::isNotFound;
using ops::LocalFile;

namespace {

constexpr int kDirEntryTries = 10;

// Entries listed ahead of the workers, and the most a batch holds: by
// count, and by bytes so that large files still spread over every worker.
constexpr size_t kDirListQueue = 256;
constexpr size_t kBatchEntries = 16;
constexpr int64_t kBatchBytes = 256 * 1024;

// Cuts the listed entries into batches and submits each in order; listed is
// left empty. A batch never takes more than its share of what is waiting,
// so a few entries still go to several workers.
void submitBatches(std::vector<nimbra::FileInfo>& listed, size_t workers,
                   const std::function<void(std::vector<nimbra::FileInfo>)>& submit) {
  const size_t share = std::clamp<size_t>((listed.size() + workers - 1) / workers, 1, kBatchEntries);
  std::vector<nimbra::FileInfo> batch;
  int64_t bytes = 0;
  for (auto& entry : listed) {
    if (!entry.IsDir) bytes += std::max<int64_t>(entry.Size, 0);
    batch.push_back(std::move(entry));
    if (batch.size() >= share || bytes >= kBatchBytes) {
      submit(std::move(batch));
      batch.clear();
      bytes = 0;
    }
  }
  if (!batch.empty()) submit(std::move(batch));
  listed.clear();
}

struct DirOutcome {
  common::Error listErr;
  bool itemFailed = false;
};

// What to do with a listed file, from the local copy at its path.
enum class LocalAction { Skip, Fresh, AsAsked };

LocalAction decide(const struct stat& st, const nimbra::FileInfo& entry) {
  const nimbra::Time localTime{std::chrono::microseconds(common::mtimeNsOf(st) / 1000)};
  if (st.st_size == entry.Size && localTime > entry.time) return LocalAction::Skip;
  if (entry.time > localTime || entry.Size < st.st_size) return LocalAction::Fresh;
  return LocalAction::AsAsked;
}

// What a dry run tells of a listed entry: a directory that would be made, a
// file that would be fetched (one the real run skips is not told).
void tellEntry(const RunOptions& run, const std::string& remote, const std::string& local,
               const nimbra::FileInfo& entry) {
  struct stat st{};
  const bool present = ::stat(local.c_str(), &st) == 0;
  if (entry.IsDir) {
    if (!present) skipInDryRun(run, Change::Mkdir, local);
  } else if (!present || decide(st, entry) != LocalAction::Skip) {
    skipInDryRun(run, Change::Get, remote, local);
  }
}

// rel below base, both relative to the target; "" is the target itself.
std::string relJoin(const std::string& base, const std::string& rel) { return base.empty() ? rel : base + "/" + rel; }

// The local name of a remote directory fetched as a tree below a target:
// its last element; none for the bucket's root.
std::string treeName(const std::string& path) {
  std::string b = lp::base(path);
  return b == "/" || b == "." || b == ".." ? std::string() : b;
}

// One directory's download: what its entries share.
struct DirWalk {
  const GetRun& run;
  const std::string& remoteDir;
  const std::string& localDir;
  const std::string& rel;  // below the target
  const MatchConfig& mc;
  bool cont;
  std::atomic<bool> failed{false};
  // Files of the listing that a worker took, for the count of those left.
  std::atomic<int64_t> taken{0};
};

// One listed entry of a directory download: a directory made, a file
// fetched (tried again after a failure) or skipped by what the local copy
// holds. False when this worker gives up: a local failure, or a file that
// failed every try.
bool getEntry(DirWalk& w, nimbra::FileInfo& entry) {
  const GetRun& run = w.run;
  const RunOptions& opts = run.opts.run;
  const LocalTarget& target = run.target;
  const std::shared_ptr<common::StopToken>& stop = run.stop;
  const std::string& remoteDir = w.remoteDir;
  const std::string& localDir = w.localDir;
  const MatchConfig& mc = w.mc;
  const bool cont = w.cont;
  if (stop->stopped()) return false;
  if (!IsMatched(entry, mc)) return true;
  if (!entry.IsDir) w.taken.fetch_add(1);
  const std::string remote = lp::join({remoteDir, entry.Name});
  std::string local;
  if (!confinedJoin(localDir, entry.Name, &local)) {
    PrintError("get %s: %v", ErrName(remoteDir + "/" + entry.Name), "local path would leave " + ErrName(localDir));
    w.failed.store(true);
    entry.IsDir ? TreeFailure() : TreeDone(true);
    return true;
  }
  const std::string entryRel = relJoin(w.rel, entry.Name);
  // A local failure ends this worker at once; a refusal only the entry.
  const auto fail = [&](const common::Error& err) {
    PrintError("get %s: %v", ErrName(remote), err);
    w.failed.store(true);
    entry.IsDir ? TreeFailure() : TreeDone(true);
    return !isLocalFailure(err);
  };
  if (opts.dryRun) {
    tellEntry(opts, remote, local, entry);
    return true;
  }
  if (entry.IsDir) {
    auto made = target.openDir(entryRel, true);
    return made.err ? fail(made.err) : true;
  }
  auto dir = target.openDir(lp::dir(entryRel) == "." ? "" : lp::dir(entryRel), true);
  if (dir.err) return fail(dir.err);
  LocalFile f{&dir.value, lp::base(entryRel), local};
  // No answer can have that size: asking again would not change it.
  if (entry.Size < 0) return fail(common::newError("object size is negative"));
  struct stat st{};
  bool present = false;
  if (common::Error err = examine(f, &st, &present)) return fail(err);
  f.absent = !present;
  bool mode = cont;
  switch (present ? decide(st, entry) : LocalAction::AsAsked) {
    case LocalAction::Skip:
      TreeDone(false);
      return true;
    case LocalAction::Fresh:
      mode = false;
      break;
    case LocalAction::AsAsked:
      break;
  }
  // One bar for all the tries: a try given up is no failure yet.
  std::unique_ptr<ProgressBar> bar = entry.Size > 0 ? AddBar(f.path, entry.Size) : nullptr;
  // An object removed since the listing is no failure of the run, but the
  // user is told that it was not fetched.
  bool gone = false;
  common::Error err = retryAttempts(
      kDirEntryTries, [&] { return getFileWithProgress(run, remote, f, entry, 1, mode, bar.get()); },
      [&stop, &gone](const common::Error& e) {
        gone = isNotFound(e);
        return gone || stop->stopped();
      },
      isLocalFailure, opts.retryPause);
  if (bar && err && !isNotFound(err) && !stop->stopped()) bar->Fail();
  if (gone) PrintError("get %s: gone since the listing; not fetched", ErrName(remote));
  TreeDone(bool(err));
  if (!err) return true;
  if (stop->stopped()) return false;
  PrintError("get %s: %v", ErrName(remote), err);
  w.failed.store(true);
  return false;
}

// The tree of remoteDir into the directory rel below the target. Once the
// run is stopped, it ends quietly: the owner reports why.
// names, when given, receives every listed entry.
DirOutcome getDir(const GetRun& run, const std::string& remoteDir, const std::string& rel, const MatchConfig& mc,
                  bool cont, ops::RemoteNames* names = nullptr) {
  Session& s = run.s;
  const RunOptions& opts = run.opts.run;
  const LocalTarget& target = run.target;
  const std::shared_ptr<common::StopToken>& stop = run.stop;
  DirOutcome out;
  const std::string localDir = rel.empty() ? target.path() : lp::join({target.path(), rel});
  if (auto top = opts.dryRun ? common::Result<LocalDir>{} : target.openDir(rel, true); top.err) {
    out.listErr = top.err;
    return out;
  }
  const auto wanted = [&mc](const nimbra::FileInfo& e) { return !e.IsDir && IsMatched(e, mc); };

  DirWalk w{run, remoteDir, localDir, rel, mc, cont};
  // Returns false when this worker gives up on an entry.
  auto work = [&w](nimbra::FileInfo& entry) { return getEntry(w, entry); };

  // Entries go to the workers in small batches: one hand-over per entry
  // cost more in locking and waking than a small file's download. A worker
  // that gives up leaves the rest of its batch behind, for after the pool.
  using Batch = std::vector<nimbra::FileInfo>;
  std::mutex leftMu;
  Batch leftover;
  std::atomic<size_t> gaveUp{0};
  auto workBatch = [&](Batch& batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (work(batch[i])) continue;
      std::lock_guard<std::mutex> lock(leftMu);
      leftover.insert(leftover.end(), std::make_move_iterator(batch.begin() + long(i) + 1),
                      std::make_move_iterator(batch.end()));
      gaveUp.fetch_add(1);
      return false;
    }
    return true;
  };

  bool poolGaveUp = false;
  int64_t submitted = 0, unsent = 0;
  // A dry run's lines come in listing order.
  const size_t poolWorkers = opts.dryRun ? 1 : size_t(opts.workers);
  {
    common::WorkerPool<Batch> pool(poolWorkers, workBatch, stop);
    auto submit = [&](Batch batch) {
      int64_t counts = 0;
      for (const auto& e : batch) counts += wanted(e);
      TreeFound(counts);
      if (!poolGaveUp && pool.submit(std::move(batch))) {
        submitted += counts;
        return;
      }
      // Every worker has stopped: the rest of the listing is only counted.
      poolGaveUp = true;
      unsent += counts;
    };
    ops::ListingOptions lo{.queue = kDirListQueue, .maxTries = 3, .maxLevel = -1, .stop = stop, .pagesAhead = true};
    // What the rules leave out is never listed below nor fetched.
    if (!opts.filter.empty()) {
      lo.skip = [&opts, &mc](const nimbra::FileInfo& e) { return !opts.filter.includes(mc.TreeBase + e.Name, e.IsDir); };
    }
    ops::Listing listing(s.updriver, remoteDir, std::move(lo));
    Batch listed;
    while (listing.nextUpTo(&listed, kDirListQueue)) {
      if (names) {
        for (const auto& e : listed) names->emplace(e.Name, e.IsDir);
      }
      submitBatches(listed, poolWorkers, submit);
    }
    out.listErr = listing.wait();
    pool.close();
    pool.join();
  }
  if (stop->stopped()) return out;
  // What a worker left behind is fetched here, unless every worker gave up.
  if (gaveUp.load() == poolWorkers) {
    if (submitted + unsent > w.taken.load()) poolGaveUp = true;
  } else {
    for (auto& entry : leftover) {
      if (work(entry)) continue;
      poolGaveUp = submitted + unsent > w.taken.load();
      break;
    }
  }

  if (poolGaveUp) {
    // Files still queued when the last worker stopped were not fetched either.
    const int64_t left = unsent + submitted - w.taken.load();
    PrintError("get %s: %v", remoteDir,
               "every worker gave up; " + std::string(left == 1 ? "1 entry was" : std::to_string(left) + " entries were") +
                   " not fetched");
  }
  out.itemFailed = w.failed.load() || poolGaveUp;
  return out;
}

// A name from a one-level listing that stays a single element.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The local target of a run, made when missing; a dry run only names it.
std::unique_ptr<LocalTarget> openTarget(const std::string& dir, bool dryRun) {
  if (dryRun) return LocalTarget::unopened(dir);
  auto target = LocalTarget::open(dir, true);
  if (target.err) PrintErrorAndExit("%s", target.err.text());
  return std::move(target.value);
}

}  // namespace

void Session::Get(const std::string& remotePath, const std::string& localPath, const GetOptions& opts) {
  const MatchConfig& mc = opts.match;
  const bool dryRun = opts.run.dryRun;
  const std::string path = AbsPath(remotePath);
  auto info = updriver->GetInfo(path);
  if (info.err) PrintErrorAndExit("getinfo %s: %v", path, info.err);

  const std::string& local = localPath;
  auto st = common::statPath(local);
  const bool exists = st.ok();
  const bool isDir = exists ? st.value.is_dir : (!local.empty() && local.back() == '/');

  if (info.value.IsDir) {
    if (exists && !isDir) PrintErrorAndExit("get: %s Not a directory", local);
    // The directory named is the target: nothing lands outside it.
    auto target = openTarget(local, dryRun);
    const std::string rel = exists && mc.Wildcard.empty() ? treeName(path) : std::string();
    TreeProgressScope overall(!dryRun);
    const GetRun run{.s = *this, .opts = opts, .stop = std::make_shared<common::StopToken>(), .target = *target};
    ops::RemoteNames names;
    DirOutcome r = getDir(run, path, rel, mc, opts.cont, opts.deleteExtra ? &names : nullptr);
    if (r.listErr) PrintErrorAndExit("%s", r.listErr.text());
    // Only a complete listing says what the service does not hold.
    const int pruneFailures = opts.deleteExtra ? ops::pruneLocal(*target, rel, names, opts.run) : 0;
    if (r.itemFailed || pruneFailures > 0) detail::exitFailure();
    return;
  }
  if (opts.deleteExtra) PrintErrorAndExit("get: --delete needs a directory: %s is a file", path);
  const std::string file = isDir ? lp::join({local, lp::base(path)}) : local;
  auto target = openTarget(isDir ? local : lp::dir(local), dryRun);
  const GetRun run{.s = *this, .opts = opts, .stop = std::make_shared<common::StopToken>(), .target = *target};
  if (common::Error err = getFileInto(run, path, info.value, "", lp::base(file), file,
                                      ops::rangeWorkers(info.value.Size, opts.run.workers), opts.cont)) {
    if (err.as<DigestMismatch>()) PrintErrorAndExit("get %s: %v", path, err);
    PrintErrorAndExit("%s", err.text());
  }
}

namespace {

// One entry of the name-range mode into the directory rel below the target:
// a file as itself, a directory as a tree of its own name. A refused local
// path or a failed item of a tree is reported and the range goes on (false);
// any other failure ends the run.
bool getRangeEntry(const GetRun& run, const std::string& p, const std::string& rel, const MatchConfig& mc) {
  const std::shared_ptr<common::StopToken>& stop = run.stop;
  auto info = run.s.updriver->GetInfo(p);
  if (info.err) PrintErrorAndExit("getinfo %s: %v", p, info.err);
  const std::string entryRel = relJoin(rel, treeName(p));
  common::Error err;
  if (info.value.IsDir) {
    DirOutcome r = getDir(run, p, entryRel, mc, false);
    if (stop->stopped()) return false;
    if (!r.listErr) return !r.itemFailed;
    err = r.listErr;
  } else {
    TreeFound();
    err = getFileInto(run, p, info.value, rel, lp::base(p), lp::join({run.target.path(), entryRel}),
                      ops::rangeWorkers(info.value.Size, run.opts.run.workers), false);
    TreeDone(bool(err));
    if (!err) return true;
    if (stop->stopped()) return false;
  }
  if (err.as<DigestMismatch>()) PrintErrorAndExit("get %s: %v", p, err);
  if (!isRefusal(err)) PrintErrorAndExit("%s", err.text());
  PrintError("get %s: %v", ErrName(p), err);
  return false;
}

// One level of the name-range mode: its entries go into the directory rel
// below the target. False when an entry failed or the run was stopped: a
// failed listing of any level stops it at once.
bool getRangeLevel(const GetRun& run, const std::string& dir, const std::string& rel, MatchConfig mc) {
  const std::shared_ptr<common::StopToken>& stop = run.stop;
  const LocalTarget& target = run.target;
  const std::string& start = run.rangeStart;
  const std::string& end = run.rangeEnd;
  const std::string& top = run.rangeTop;
  const std::string base = mc.TreeBase;
  ops::Listing listing(run.s.updriver, dir,
                       {.queue = 1, .stop = stop, .ending = [top](const common::Error& err) {
                          return ops::listingFailure(top, err);
                        }});
  bool ok = true;
  while (auto entry = listing.next()) {
    if (!plainName(entry->Name)) {
      PrintError("get %s: %v", ErrName(dir + "/" + entry->Name),
                 "local path would leave " + (rel.empty() ? target.path() : lp::join({target.path(), rel})));
      ok = false;
      continue;
    }
    const std::string p = lp::join({dir, entry->Name});
    mc.TreeBase = base + entry->Name + "/";
    if (!run.opts.run.filter.includes(base + entry->Name, entry->IsDir)) {
      // Left out by the rules: neither fetched nor descended into.
    } else if ((start.empty() || p >= start) && (end.empty() || p < end)) {
      ok = getRangeEntry(run, p, rel, mc) && ok;
    } else if (entry->IsDir && start.compare(0, p.size(), p) == 0) {
      ok = getRangeLevel(run, p, relJoin(rel, entry->Name), mc) && ok;
    }
    if (!end.empty() && p >= end && entry->IsDir) {
      listing.quit();
      while (listing.next()) {
      }
      break;
    }
  }
  // Refused entry names end the run once the rest was fetched.
  if (common::Error err = listing.wait(); err && !stop->stopped()) PrintErrorAndExit("ls %s: %v", top, err);
  return ok && !stop->stopped();
}

}  // namespace

void Session::GetStartBetweenEndFiles(const std::string& remotePath, const std::string& localPath,
                                      const GetOptions& opts) {
  const MatchConfig& mc = opts.match;
  const bool dryRun = opts.run.dryRun;
  const std::string d = AbsPath(remotePath);
  if (!IsNimbraDir(d).second) PrintErrorAndExit("get: cannot down %s:No such file or directory", d);
  // Several entries always go into a directory, made when absent.
  auto st = common::statPath(localPath);
  if (st.ok() && !st.value.is_dir) PrintErrorAndExit("get: %s Not a directory", localPath);
  auto target = openTarget(localPath, dryRun);
  TreeProgressScope overall(!dryRun);
  auto bound = [&d](const std::string& b) { return b.empty() || b[0] == '/' ? b : lp::join({d, b}); };
  const GetRun run{*this, opts, std::make_shared<common::StopToken>(), *target, bound(mc.Start), bound(mc.End), d};
  if (!getRangeLevel(run, lp::clean(d), "", mc)) {
    ops::exitIfStopped(*run.stop);
    detail::exitFailure();
  }
}

}  // namespace tesk
