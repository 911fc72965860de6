// One operator on one bucket: the receiver of every remote command.
//
// Each command family has its options and actions in commands/<family>.cc
// and its operations in ops/<family>.cc. An action only reads options and
// arguments, builds its family's options (ops/<family>.h: LsOptions, ...,
// each holding the run-wide RunOptions) and calls one operation with them,
// named after its command with a capital (cd: Cd, get-db: GetDB; post's is
// PostTask). An operation on the current
// session is a Session method declared here; one that makes, chooses or
// needs no session (login, logout, sessions, switch, auth, get-db, clean-db,
// upgrade) is a function in tesk::ops (ops/ops.h).
//
// Every operation decides the exit status of its command itself; the action
// that calls it refuses unusable arguments or options, and never looks at
// what the run left behind. A failure that stops the operation is printed
// and ends the process at once (PrintErrorAndExit), always by the thread
// that owns the run: a worker or a listing that meets one stops the run's
// stop token (common/stop.h) with it and returns. Failures reported one by
// one while the rest goes on are counted, and once the work is done the
// operation ends the process with detail::exitFailure(). An operation that
// returns has succeeded: the command exits 0.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "nimbra/nimbra.h"

namespace tesk {

// Result codes counted in scores.
enum ResultCode { SYNC_EXISTS = 0, SYNC_OK = 1, SYNC_FAIL = 2, SYNC_NOT_FOUND = 3, DELETE_OK = 4, DELETE_FAIL = 5 };

inline constexpr const char* ProgramVersion = "v0.3.8";

// What each command tells its operation (ops/<family>.h); nothing of a run
// is kept on the session.
struct LsOptions;
struct TreeOptions;
struct RmOptions;
struct GetOptions;
struct PutOptions;
struct UploadOptions;
struct SyncOptions;
struct MoveOptions;
struct DuOptions;
struct CheckOptions;
struct CatOptions;
struct MountOptions;

// The count of each result code of a run, safe to add to and read from
// any thread.
class Scores {
 public:
  void add(int code, int delta = 1) {
    std::unique_lock lock(mu_);
    counts_[code] += delta;
  }
  int count(int code) const {
    std::shared_lock lock(mu_);
    auto it = counts_.find(code);
    return it == counts_.end() ? 0 : it->second;
  }
  // True when any of the codes was counted above 0.
  bool any(std::initializer_list<int> codes) const {
    for (int code : codes) {
      if (count(code) > 0) return true;
    }
    return false;
  }
  bool empty() const {
    std::shared_lock lock(mu_);
    return counts_.empty();
  }
  void clear() {
    std::unique_lock lock(mu_);
    counts_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<int, int> counts_;
};

class Session {
 public:
  // Persisted.
  std::string Bucket;
  std::string Operator;
  std::string Password;
  std::string CWD = "/";

  // Run time: the client and the counts of results.
  std::shared_ptr<nimbra::Nimbra> updriver;
  Scores scores;

  // Makes scores and the client, then proves the login with one usage request.
  common::Error Init();

  // Adds delta to the count of a result code.
  void update(int code, int delta = 1);

  // Remote working directory: cd, pwd, mkdir (ops/cwd.cc).
  std::string AbsPath(const std::string& path) const;
  std::pair<bool, bool> IsNimbraDir(const std::string& path);  // (isDir, exists)
  static std::pair<bool, bool> IsLocalDir(const std::string& path);
  void Pwd();
  void Mkdir(const std::vector<std::string>& paths);
  // Changes CWD, and in the stored entry of this session too when a
  // configuration is loaded.
  void Cd(const std::string& path);

  // Session summary: info (ops/info.cc).
  void Info();

  // Each family of remote commands declares its operations in its own
  // section below; their bodies live in src/tesk/ops/.

  // -- Browsing and removal: ls, tree, rm (ops/ls.cc, ops/tree.cc, ops/rm.cc).

  // Prints the entries of a directory that pass the filter (at most count
  // when above 0), or the line of a single file; exits on failure.
  void Ls(const std::string& path, const LsOptions& opts);
  // One listing line, without its line feed; color: directory names
  // coloured on a terminal.
  std::string FormatUpInfo(const nimbra::FileInfo& entry, bool color) const;

  // Draws the tree below a directory and the summary line.
  void Tree(const std::string& path, const TreeOptions& opts);

  // Removes what the path and the filter select; exits when it cannot start,
  // and with a failure status after the rest when a removal or listing failed.
  // The removals themselves are in ops/rm.h.
  void Rm(const std::string& path, const RmOptions& opts);

  // -- On the service: mv, cp (ops/move.cc). Each source lands as get's and
  // put's do (into dst when absent, into dst/NAME when it is a directory);
  // refusals end the run before any change, a failed object is reported
  // and the rest goes on.
  void Mv(const std::vector<std::string>& srcs, const std::string& dst, const MoveOptions& opts);
  void Cp(const std::vector<std::string>& srcs, const std::string& dst, const MoveOptions& opts);

  // -- Usage and comparison: du (ops/du.cc), check (ops/check.cc). Both only
  // read.
  void Du(const std::string& path, const DuOptions& opts);
  // Prints each difference of the local tree and the remote one; the status
  // is 255 when there is any.
  void Check(const std::string& localPath, const std::string& remotePath, const CheckOptions& opts);

  // -- Download: get (ops/get.cc).
  // A file or a directory tree; ends the process with a message on failure.
  void Get(const std::string& remotePath, const std::string& localPath, const GetOptions& opts);
  // The entries of a directory whose paths fall between the options' Start
  // and End.
  void GetStartBetweenEndFiles(const std::string& remotePath, const std::string& localPath, const GetOptions& opts);

  // -- Streams to standard output: cat, get REMOTE - (ops/cat.cc).
  // The objects' bytes one after the other, a large one in parallel ranges
  // written in order. An object that cannot be fetched is reported and the
  // rest goes on; one that fails after some of its bytes went out ends the
  // run. A reader that went away (a closed pipe) ends it quietly, status 141.
  void Cat(const std::vector<std::string>& paths, const CatOptions& opts);
  // One file as cat sends it, checked with --checksum.
  void GetToStdout(const std::string& remotePath, const GetOptions& opts);

  // -- Upload: put (ops/put.cc), upload (ops/upload.cc). With --checksum the
  // MD5 of each file goes with it for the service to check.
  // One local file or tree, a web URL, or standard input ("-") to upPath;
  // trees with the run's workers, the parts of standard input over as many
  // connections.
  void Put(const std::string& localPath, const std::string& upPath, const PutOptions& opts);
  // Local trees one after the other, then the files in parallel, under upPath.
  void Upload(const std::vector<std::string>& localPaths, const std::string& upPath, const UploadOptions& opts);

  // -- Synchronisation: sync (ops/sync.cc; the run's steps in ops/sync.h).
  // The whole run; ends with the summary table (on standard error and a
  // failure status when anything failed or the run was interrupted).
  void Sync(const std::string& localPath, const std::string& remotePath, const SyncOptions& opts);

  // -- Mount: mount (ops/mount.cc). Serves remoteDir at mountPoint until it
  // is unmounted or the process is stopped; exits 255 when changed files
  // stay staged for a later mount.
  void Mount(const std::string& remoteDir, const std::string& mountPoint, const MountOptions& opts);

  // -- Service tasks: post, purge (ops/post.cc, ops/purge.cc).
  // Submits the JSON list of the task file; the notify address defaults to
  // TESK_NOTIFY_URL and there is no built-in one. Prints the task ids.
  void PostTask(const std::string& appName, const std::string& notifyUrl, const std::string& taskFile);
  // Purges the URLs and the non-empty lines of listFile (when named) in one
  // request; a URL without "http" in front gets "http://".
  void Purge(std::vector<std::string> urls, const std::string& listFile);
};

// The run's bandwidth budget (--bwlimit); none without a limit.
std::shared_ptr<common::RateLimiter> runBandwidth();

// NimbraConfig for a session: user agent, the run's bandwidth budget and
// the endpoint settings of the environment (TESK_ENDPOINT,
// TESK_PURGE_ENDPOINT).
nimbra::NimbraConfig makeNimbraConfig(const std::string& bucket, const std::string& op,
                                      const std::string& password);

// The size as info prints it (ops/info.cc).
std::string humanizeSize(int64_t bytes);
// Verifies the credentials, then encodes them (ops/auth.cc).
common::Result<std::string> makeAuthStr(const std::string& bucket, const std::string& op,
                                        const std::string& password);

}  // namespace tesk
