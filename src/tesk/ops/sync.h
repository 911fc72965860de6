// The steps of one sync run (ops/sync.cc), apart from Session::Sync that
// drives them, for the tests that run one step alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stop.h"
#include "tesk/ops/local_walk.h"
#include "tesk/ops/run_options.h"
#include "tesk/ops/sync_task.h"
#include "tesk/ops/upload_file.h"

namespace common {
template <class T>
class WorkerPool;
}  // namespace common

namespace tesk {

class Session;
struct dbValue;

// What sync is told by its command.
struct SyncOptions {
  RunOptions run{};               // workers, the rules, --dry-run
  bool deleteVanished = false;  // --delete
  bool strong = false;          // --strong
};

namespace ops {

// The state of one run. Files go into its pool, which must exist while the
// walk runs.
struct SyncRun {
  explicit SyncRun(Session& session) : s(session) {}
  SyncRun(const SyncRun&) = delete;
  SyncRun& operator=(const SyncRun&) = delete;

  Session& s;
  // The run's stop. A failure that ends the run stops it with its message,
  // which the thread that owns the run prints; no worker ends the process.
  std::shared_ptr<common::StopToken> stop = std::make_shared<common::StopToken>();
  // The run's workers and rules, --dry-run and -q.
  RunOptions options;
  bool syncStrong = false;  // --strong
  bool syncDelete = false;  // --delete
  // The work queue of the run, with its workers.
  std::shared_ptr<common::WorkerPool<SyncJob>> pool;
  // The local and the remote root that the rules' paths start from; the
  // removals of what vanished keep what the rules leave out.
  std::string filterLocalRoot;
  std::string filterRemoteRoot;
  UploadSettings uploads;
  // Held around each remote removal: one at a time.
  std::mutex syncRemovals;
  // A record write failed (and was warned about).
  std::atomic<bool> syncRecordFailed{false};
  // The directories the walk is inside of.
  WalkAncestors syncAncestors;

  // A directory at once, on the calling thread; a file goes into the pool.
  // mtimeNs: the file's modification time, when the caller just looked it up.
  void syncObject(const std::string& localPath, const std::string& remotePath, bool isDir,
                  std::optional<int64_t> mtimeNs = std::nullopt);
  // Counts and shows a file found unchanged (paths needed in verbose mode only).
  void unchangedFile(std::string_view localPath, std::string_view remotePath);
  common::Result<int> syncDirectory(const std::string& localDir, const std::string& remoteDir);
  common::Result<int> syncFile(const std::string& localPath, const std::string& remotePath, bool strong);
  // Removes the remote entry of a local one that vanished or changed kind,
  // and the records of it; true when it is gone.
  bool syncRemove(const std::string& localPath, const std::string& remotePath, bool isDir);
  // Writes a record; the first failure of a run is warned about.
  void syncRecord(const std::string& localPath, const std::string& remotePath, const dbValue& value);
};

// The one rule of "unchanged", by which sync sends nothing again:
//   - a directory is unchanged when its record is a directory's record;
//   - a file, without --strong, when its record holds its modification time
//     to the nanosecond, or else when its record holds its MD5 (touched,
//     not changed);
//   - a file, with --strong, when the service's MD5 of the object is its MD5.
// A digest that cannot be computed matches nothing: an unreadable file is
// never unchanged. Each test is asked only when the one before did not
// decide, so the walk asks with the time alone (recordMd5 and serviceMd5
// null) and settles only the files whose time matches; the worker asks
// again with everything it read.
struct UnchangedEvidence {
  std::function<bool()> recordHoldsTime = {};  // the record's modification time is the file's
  const std::string* recordMd5 = nullptr;      // the record's digest; null: no record read
  const std::string* serviceMd5 = nullptr;     // the service's digest (--strong); null: not asked
  std::function<std::string()> fileMd5 = {};   // the file's digest, "" when it cannot be computed
};
bool fileUnchanged(bool strong, const UnchangedEvidence& e);
bool dirUnchanged(const std::optional<dbValue>& record);

// The summary table of the session's counts.
std::string dump(Session& s);

}  // namespace ops

}  // namespace tesk
