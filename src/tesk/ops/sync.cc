// sync: one-way synchronisation of a local tree to the bucket, decided
// against the synchronisation database rather than a remote listing.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "common/stop.h"
#include "common/utf8.h"
#include "tesk/display/progress.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/rm.h"
#include "tesk/ops/sync.h"
#include "tesk/ops/upload_file.h"
#include "tesk/state/db.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

namespace lp = common::lexpath;

// Column titles of the summary, by result code.
const char* const kResultNames[] = {"SYNC_EXISTS", "SYNC_OK", "SYNC_FAIL", "SYNC_NOT_FOUND", "DELETE_OK", "DELETE_FAIL"};

// Waits for the run's stop or an interrupt, whichever comes first. SIGINT
// is blocked in this thread before any worker starts, so every thread of
// the run inherits the block and the signal is only ever read from the
// descriptor here. The stop wakes the wait through an event descriptor. An
// interrupt leaves the stop alone: its owner ends the process at once, and
// a stop would only set the others walking and ending meanwhile.
class StopOrInterrupt {
 public:
  explicit StopOrInterrupt(common::StopToken& stop) : stop_(stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopfd_ = ::eventfd(0, EFD_CLOEXEC);
    // Without the descriptor an interrupt keeps its default effect.
    if (sigfd_ < 0) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    wake_ = stop_.onStop([fd = stopfd_] {
      const uint64_t one = 1;
      (void)common::writeAll(fd, &one, sizeof one);
    });
  }
  ~StopOrInterrupt() {
    wake_.reset();
    if (sigfd_ >= 0) ::close(sigfd_);
    if (stopfd_ >= 0) ::close(stopfd_);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  StopOrInterrupt(const StopOrInterrupt&) = delete;
  StopOrInterrupt& operator=(const StopOrInterrupt&) = delete;

  // True for an interrupt.
  bool wait() {
    pollfd fds[2] = {{stopfd_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, sigfd_ >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (sigfd_ >= 0 && (fds[1].revents & POLLIN)) return true;
      if (fds[0].revents) return false;
    }
  }

 private:
  common::StopToken& stop_;
  common::StopCallback wake_;
  sigset_t saved_;
  int sigfd_ = -1;
  int stopfd_ = -1;
};

void report(const RunOptions& run, int code, const std::string& localPath, const std::string& remotePath,
            const common::Error& err) {
  // The two lines of every file are put together directly (a text without
  // values is written as it is): a no-op run prints one per file.
  if (code == SYNC_EXISTS || code == SYNC_OK) {
    if (!run.quiet) {
      Print("sync " + OutName(localPath) + " to " + OutName(remotePath) + (code == SYNC_OK ? " OK" : " EXISTS") +
            (run.dryRun ? kDryRunMark : ""));
    }
  } else {
    PrintError("sync %s to %s FAIL %v", ErrName(localPath), ErrName(remotePath), err);
  }
}

// A relative path is taken from the working directory, then cleaned;
// when that is unknown the path stays as given.
std::string absoluteLocal(const std::string& path) {
  if (!path.empty() && path[0] == '/') return lp::clean(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return lp::join({buf, path});
}

// Recorded entries come from a file on disk: only plain names can be
// entries of a directory (anything else would aim a removal elsewhere), and
// the merge relies on ascending, unique names.
std::vector<fileMeta> recordedEntries(std::vector<fileMeta> items) {
  std::erase_if(items, [](const fileMeta& m) {
    return m.Name.empty() || m.Name == "." || m.Name == ".." || m.Name.find('/') != std::string::npos ||
           m.Name.find('\0') != std::string::npos;
  });
  std::stable_sort(items.begin(), items.end(), [](const fileMeta& a, const fileMeta& b) { return a.Name < b.Name; });
  items.erase(std::unique(items.begin(), items.end(), [](const fileMeta& a, const fileMeta& b) { return a.Name == b.Name; }),
              items.end());
  return items;
}

// Whether the record of (localPath, remotePath) holds the file's current
// modification time (mtimeNs when the caller just looked it up).
bool recordHoldsTime(const std::string& localPath, const std::string& remotePath, std::optional<int64_t> mtimeNs) {
  if (!mtimeNs) {
    auto st = common::statPath(localPath);
    if (st.err || st.value.is_dir) return false;
    mtimeNs = st.value.mtime_ns;
  }
  return recordHasModifyTime(localPath, remotePath, *mtimeNs);
}

// Whether the stored bytes of a record hold what value would write: the same
// bytes, or a form that decodes to the same.
bool sameRecord(const std::string& stored, const dbValue& value) {
  const std::string bytes = encodeDBValue(value);
  if (bytes == stored) return true;
  dbValue was;
  return !decodeDBValue(stored, &was) && encodeDBValue(was) == bytes;
}

// What a record holds for bytes that are not UTF-8.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Records are rewritten after this many removals of one directory, so that
// a run killed meanwhile leaves few to repeat (an entry already gone counts
// as removed).
constexpr size_t kRemovalsPerRecordWrite = 256;

}  // namespace

// The record of a directory as its merge wrote it, vanished entries
// included: each removal that succeeds takes its entry out.
struct PendingRemovals {
  std::string localDir, remoteDir;
  dbValue record;
  std::mutex mu;
  size_t left = 0;                // removals not ended yet
  std::vector<std::string> gone;  // removed since the record was last written
};

namespace {

void removalEnded(ops::SyncRun& run, PendingRemovals& p, const std::string& name, bool removed) {
  std::lock_guard<std::mutex> lock(p.mu);
  if (removed) p.gone.push_back(name);
  --p.left;
  if (p.gone.empty() || (p.left > 0 && p.gone.size() < kRemovalsPerRecordWrite)) return;
  std::sort(p.gone.begin(), p.gone.end());
  std::erase_if(*p.record.Items,
                [&](const fileMeta& m) { return std::binary_search(p.gone.begin(), p.gone.end(), m.Name); });
  if (p.record.Items->empty()) p.record.Items.reset();
  p.gone.clear();
  run.syncRecord(p.localDir, p.remoteDir, p.record);
}

}  // namespace

void Session::Sync(const std::string& localPath, const std::string& remotePath, const SyncOptions& opts) {
  const bool dryRun = opts.run.dryRun;
  const bool strong = opts.strong;
  // The run's one stop: the end of the work, or a failure a worker or the
  // walk hands back to this thread. An interrupt is read beside it.
  auto stop = std::make_shared<common::StopToken>();
  StopOrInterrupt signal(*stop);
  const std::string remote = AbsPath(remotePath);
  const std::string local = absoluteLocal(localPath);
  // A dry run only reads the records.
  if (auto err = initDB(dryRun)) PrintErrorAndExit("sync: init database: %v", err);
  ops::SyncRun run(*this);
  run.stop = stop;
  run.options = opts.run;
  run.syncStrong = strong;
  run.syncDelete = opts.deleteVanished;
  // Every upload carries its digest: a record must only ever stand for
  // bytes the service checked, or a corruption on the way would be kept
  // for good.
  run.uploads = uploadSettings(opts.run.workers, true);
  run.filterLocalRoot = local;
  run.filterRemoteRoot = remote;

  auto pool = std::make_shared<common::WorkerPool<SyncJob>>(
      size_t(opts.run.workers),
      [&, strong](SyncJob& job) {
        if (auto* del = std::get_if<delTask>(&job)) {
          const bool removed = run.syncRemove(del->src, del->dest, del->isdir);
          // A listing failure of the removal ended the run: nothing is recorded.
          if (stop->stopped()) return false;
          if (del->parent) removalEnded(run, *del->parent, lp::base(del->src), removed);
          return true;
        }
        const auto& task = std::get<syncTask>(job);
        auto result = run.syncFile(task.src, task.dest, strong);
        // Counted before it is shown: an interrupt's table never lags the lines.
        update(result.value);
        TreeDone(result.value == SYNC_FAIL);
        report(run.options, result.value, task.src, task.dest, result.err);
        return true;
      },
      stop);
  run.pool = pool;

  std::optional<TreeProgressScope> overall;
  const bool rootIsDir = IsLocalDir(local).first;
  struct stat rootLink {};
  const bool rootMissing = ::lstat(local.c_str(), &rootLink) != 0;
  if (rootIsDir) overall.emplace(!dryRun);
  // Outside the pool: the waiter turns the end of the workers into the
  // run's stop, which wakes this thread.
  std::thread waiter([&] {
    pool->join();
    stop->stop();
  });
  // Outside the pool: the walk fills the queue and must block on it while
  // the workers drain it, and this thread waits for an interrupt meanwhile.
  std::thread walker([&] {
    if (common::validUTF8(remote)) {
      run.syncObject(local, remote, rootIsDir);
    } else {
      update(SYNC_FAIL);
      report(run.options, SYNC_FAIL, local, remote, common::newError(common::kNotUTF8Name));
    }
    pool->close();
  });

  if (signal.wait()) {
    // The counts so far, then the status every interrupted run ends with.
    PrintError("%s", ops::dump(*this));
    detail::endForInterrupt();
    detail::exitWith(kInterruptedStatus);
  }
  // A failure that ended the run, handed back by the worker or the walk
  // that met it; the end of the work stops the run without one.
  if (const common::Error why = stop->reason()) PrintErrorAndExit("%s", why.text());
  walker.join();
  waiter.join();
  run.pool.reset();

  // A root that is not there (a typo, a disk not mounted) fails the run:
  // nothing was synchronised.
  const bool failed = rootMissing || scores.any({SYNC_FAIL, DELETE_FAIL});
  // A dry run's table tells what the real run would count.
  const std::string table = dryRun ? ops::dump(*this) + (kDryRunMark + 1) + "\n" : ops::dump(*this);
  if (failed) PrintErrorAndExit("%s", table);
  Print("%s", table);
}

namespace ops {

bool fileUnchanged(bool strong, const UnchangedEvidence& e) {
  const std::string* other = strong ? e.serviceMd5 : e.recordMd5;
  if (!strong && e.recordHoldsTime && e.recordHoldsTime()) return true;
  if (!other || !e.fileMd5) return false;
  const std::string sum = e.fileMd5();
  return !sum.empty() && sum == *other;
}

bool dirUnchanged(const std::optional<dbValue>& record) { return record && record->IsDir == "true"; }

void SyncRun::syncObject(const std::string& localPath, const std::string& remotePath, bool isDir,
                         std::optional<int64_t> mtimeNs) {
  if (isDir) {
    auto result = syncDirectory(localPath, remotePath);
    s.update(result.value);
    if (result.value == SYNC_FAIL) TreeFailure();
    report(options, result.value, localPath, remotePath, result.err);
    return;
  }
  // An unchanged file costs one record lookup: handing it to a worker would
  // cost more than that, so the walk settles it itself.
  TreeFound();
  const UnchangedEvidence onWalk{.recordHoldsTime = [&] { return recordHoldsTime(localPath, remotePath, mtimeNs); }};
  if (fileUnchanged(syncStrong, onWalk)) return unchangedFile(localPath, remotePath);
  pool->submit(syncTask{localPath, remotePath, false});
}

void SyncRun::unchangedFile(std::string_view localPath, std::string_view remotePath) {
  TreeDone(false);
  s.update(SYNC_EXISTS);
  if (!options.quiet) report(options, SYNC_EXISTS, std::string(localPath), std::string(remotePath), {});
}

common::Result<int> SyncRun::syncDirectory(const std::string& localDir, const std::string& remoteDir) {
  std::string stored;
  auto record = getDBValue(localDir, remoteDir, &stored);
  if (record.err) return {SYNC_FAIL, record.err};
  auto listed = readLocalDir(localDir);
  if (listed.err) return {common::isNotExist(listed.err) ? SYNC_NOT_FOUND : SYNC_FAIL, listed.err};
  // Links are followed: one that leads back to a directory the walk is
  // inside of would copy the tree into itself until paths grew too long.
  struct stat st {};
  if (::stat(localDir.c_str(), &st) != 0) return {SYNC_FAIL, common::sysError("stat", localDir, errno)};
  if (auto err = syncAncestors.enter(uint64_t(st.st_dev), uint64_t(st.st_ino))) return {SYNC_FAIL, err};
  struct Leave {
    WalkAncestors& ancestors;
    ~Leave() { ancestors.leave(); }
  } leave{syncAncestors};
  // Entries the rules leave out are neither sent nor removed: a recorded one
  // keeps its place in the record, a new one gets none.
  std::vector<fileMeta> kept;
  std::string relDir;
  const PathFilter& filter = options.filter;
  auto excluded = [&](const fileMeta& m) { return !filter.includes(relDir + m.Name, m.IsDir); };
  if (!filter.empty()) {
    relDir = lp::rel(filterLocalRoot, localDir);
    if (!relDir.empty()) relDir += "/";
    std::erase_if(listed.value, [&](const localEntry& e) { return excluded(e.meta); });
    if (record.value && record.value->IsDir == "true" && record.value->Items) {
      for (const auto& m : recordedEntries(*record.value->Items)) {
        if (excluded(m)) kept.push_back(m);
      }
    }
  }
  const std::vector<localEntry>& current = listed.value;
  // The entries' own records, read side by side.
  DirRecords records(localDir, remoteDir);

  int code;
  std::vector<fileMeta> previous;
  if (dirUnchanged(record.value)) {
    code = SYNC_EXISTS;
    if (record.value->Items) previous = recordedEntries(std::move(*record.value->Items));
    if (!kept.empty()) std::erase_if(previous, excluded);
  } else {
    // The bucket's root always exists; the service refuses to create it.
    if (lp::clean(remoteDir) != "/" && !options.dryRun) {
      if (auto err = s.updriver->Mkdir(remoteDir)) return {SYNC_FAIL, err};
    }
    code = SYNC_OK;
  }

  std::vector<fileMeta> items;     // what the record will list
  std::vector<fileMeta> vanished;  // removed once a record lists them
  items.reserve(current.size());
  auto fail = [&](const std::string& name, const std::string& why) {
    s.update(SYNC_FAIL);
    report(options, SYNC_FAIL, lp::join({localDir, name}), lp::join({remoteDir, name}), common::newError(why));
  };
  auto sync = [&](size_t at) {
    const localEntry& e = current[at];
    if (!common::validUTF8(e.meta.Name)) return fail(e.meta.Name, common::kNotUTF8Name);
    items.push_back(e.meta);
    if (e.special) return fail(e.meta.Name, "not a regular file");
    if (!e.meta.IsDir && e.looked && !syncStrong) {
      TreeFound();
      const UnchangedEvidence onWalk{.recordHoldsTime = [&] { return records.hasModifyTime(e.meta.Name, e.mtimeNs); }};
      if (fileUnchanged(syncStrong, onWalk)) {
        if (options.quiet) return unchangedFile({}, {});
        return unchangedFile(lp::join({localDir, e.meta.Name}), lp::join({remoteDir, e.meta.Name}));
      }
      pool->submit(syncTask{lp::join({localDir, e.meta.Name}), lp::join({remoteDir, e.meta.Name}), false});
      return;
    }
    syncObject(lp::join({localDir, e.meta.Name}), lp::join({remoteDir, e.meta.Name}), e.meta.IsDir,
               e.looked ? std::optional<int64_t>(e.mtimeNs) : std::nullopt);
  };
  // A file turned directory (or back): the remote entry of the old kind must
  // go before the new one can be sent. Until it has gone, the record keeps
  // the old kind, so that a later --delete run replaces it.
  auto replaced = [&](const fileMeta& prev) {
    const std::string kind = prev.IsDir ? "a directory" : "a file";
    if (!syncDelete) {
      fail(prev.Name, "the remote entry is " + kind + ", and --delete replaces it");
      return false;
    }
    const bool removed = syncRemove(lp::join({localDir, prev.Name}), lp::join({remoteDir, prev.Name}), prev.IsDir);
    // Its records are gone: the lookups after it must not find them.
    records.refresh();
    if (removed) return true;
    fail(prev.Name, "the remote entry is " + kind + " that could not be removed");
    return false;
  };
  auto vanish = [&](const fileMeta& prev) {
    if (!syncDelete) return;  // forgotten: a later --delete run leaves it too
    // Earlier runs recorded bytes that are not UTF-8 as U+FFFD: such a name
    // may stand for another object than the one it names.
    if (prev.Name.find(kReplacementChar) != std::string::npos) {
      return fail(prev.Name, "not removed: its recorded name may stand for one that is not valid UTF-8");
    }
    items.push_back(prev);
    vanished.push_back(prev);
  };
  size_t i = 0, j = 0;
  while (i < current.size() && j < previous.size()) {
    const fileMeta& cur = current[i].meta;
    const fileMeta& prev = previous[j];
    if (cur.Name == prev.Name) {
      if (cur.IsDir != prev.IsDir && !replaced(prev)) {
        items.push_back(prev);
      } else {
        sync(i);
      }
      ++i, ++j;
    } else if (cur.Name < prev.Name) {
      sync(i);
      ++i;
    } else {
      vanish(prev);
      ++j;
    }
  }
  for (; i < current.size(); ++i) sync(i);
  for (; j < previous.size(); ++j) vanish(previous[j]);

  if (!kept.empty()) {
    // One entry a name, the current one first.
    const size_t ours = items.size();
    for (const auto& m : kept) {
      if (std::none_of(items.begin(), items.begin() + ours, [&](const fileMeta& c) { return c.Name == m.Name; })) {
        items.push_back(m);
      }
    }
    std::stable_sort(items.begin(), items.end(), [](const fileMeta& a, const fileMeta& b) { return a.Name < b.Name; });
  }
  dbValue value;
  value.IsDir = "true";
  if (!items.empty()) value.Items = std::move(items);
  // Rewriting a record that holds exactly this would only grow the store.
  if (!record.value || !sameRecord(stored, value)) syncRecord(localDir, remoteDir, value);
  if (!vanished.empty()) {
    // Queued only now: each removal that ends rewrites this record.
    auto pending = std::make_shared<PendingRemovals>();
    pending->localDir = localDir;
    pending->remoteDir = remoteDir;
    pending->record = std::move(value);
    pending->left = vanished.size();
    for (const auto& m : vanished) {
      pool->submit(delTask{lp::join({localDir, m.Name}), lp::join({remoteDir, m.Name}), m.IsDir, pending});
    }
  }
  return {code, {}};
}

bool SyncRun::syncRemove(const std::string& localPath, const std::string& remotePath, bool isDir) {
  if (!options.dryRun) {
    delDBValue(localPath, remotePath);
    // The records below a vanished directory would claim objects that the
    // removal takes away, and a restored copy would then never be sent.
    if (isDir) delDBValuesBelow(localPath, remotePath);
  }
  // Remote removals one at a time, while the other workers upload.
  std::lock_guard<std::mutex> lock(syncRemovals);
  // A listing that fails stops the run with its message, for the owner.
  ops::Removal removal{s, options, false, stop, filterRemoteRoot};
  return isDir ? ops::rmDir(removal, remotePath) : ops::rmFile(removal, remotePath);
}

void SyncRun::syncRecord(const std::string& localPath, const std::string& remotePath, const dbValue& value) {
  if (options.dryRun) return;
  auto err = setDBValue(localPath, remotePath, value);
  if (!err || syncRecordFailed.exchange(true)) return;
  PrintError("sync: cannot write the sync database (%v): the next run will send those files again", err);
}

common::Result<int> SyncRun::syncFile(const std::string& localPath, const std::string& remotePath, bool strong) {
  auto cur = makeDBValue(localPath, false);
  if (cur.err) {
    // A link whose target is gone is still there: it cannot be read, which
    // fails the run; its record and its remote copy stay, as the link
    // still names them.
    struct stat link {};
    if (!common::isNotExist(cur.err) || ::lstat(localPath.c_str(), &link) == 0) {
      return {SYNC_FAIL, common::isNotExist(cur.err) ? common::wrapError("a link to nothing", cur.err) : cur.err};
    }
    return {SYNC_NOT_FOUND, cur.err};
  }
  dbValue& value = cur.value;
  if (value.IsDir == "true") return {SYNC_FAIL, common::newError("file type changed")};

  // The file's digest, once asked: kept for the record.
  bool digested = false;
  UnchangedEvidence known{.fileMd5 = [&] {
    digested = true;
    auto sum = md5File(localPath);
    value.Md5 = sum.value;
    return sum.err ? std::string() : sum.value;
  }};
  std::optional<dbValue> prev;
  std::string serviceMd5;
  if (strong) {
    auto info = s.updriver->GetInfo(remotePath);
    if (!info.err) {
      serviceMd5 = info.value.MD5;
      known.serviceMd5 = &serviceMd5;
    }
  } else {
    auto got = getDBValue(localPath, remotePath);
    if (got.err) return {SYNC_FAIL, got.err};
    prev = std::move(got.value);
    if (prev) {
      known.recordHoldsTime = [&] { return prev->ModifyTime == value.ModifyTime; };
      known.recordMd5 = &prev->Md5;
    }
  }
  if (fileUnchanged(strong, known)) {
    // Matched by its digest: the record takes the new time.
    if (digested) syncRecord(localPath, remotePath, value);
    return {SYNC_EXISTS, {}};
  }

  auto file = common::File::openRegular(localPath);
  if (file.err) return {SYNC_FAIL, nimbra::errorOperation("open file", file.err)};
  auto st = file.value->stat();
  if (st.err) return {SYNC_FAIL, st.err};
  // A dry run knows the file can be read; only the service could refuse it.
  if (options.dryRun) return {SYNC_OK, {}};
  // Sync shows a bar only for a large file, whose size, percentage and time
  // left are worth seeing; every file's bytes count on the overall line.
  auto counted = st.value.size >= kMultipartMinSize ? AddBar(remotePath, st.value.size) : nullptr;
  if (!counted) counted = AddCountingBar(st.value.size);
  if (auto err = putLocalFile(s, uploads, *file.value, st.value.size, remotePath, counted.get())) return {SYNC_FAIL, err};
  syncRecord(localPath, remotePath, value);
  return {SYNC_OK, {}};
}

std::string dump(Session& s) {
  std::string values[6];
  for (int code = 0; code < 6; ++code) values[code] = std::to_string(s.scores.count(code));
  std::string top = "+", titles = "|", counts = "|";
  auto padded = [](const std::string& s, size_t width) { return std::string(width - s.size(), ' ') + s; };
  for (int code = 0; code < 6; ++code) {
    const std::string name = kResultNames[code];
    const size_t width = std::max(name.size(), values[code].size());
    top += std::string(width + 2, '=') + "+";
    titles += " " + padded(name, width) + " |";
    counts += " " + padded(values[code], width) + " |";
  }
  std::string rule = top;
  std::replace(rule.begin(), rule.end(), '=', '-');
  return "\n\n" + top + "\n" + titles + "\n" + rule + "\n" + counts + "\n" + rule + "\n";
}

}  // namespace ops

}  // namespace tesk
