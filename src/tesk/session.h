// One operator on one bucket: the receiver of every remote command.
#pragma once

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

class Session {
 public:
  // Persisted.
  std::string Bucket;
  std::string Operator;
  std::string Password;
  std::string CWD = "/";

  // Run time.
  std::shared_ptr<nimbra::Nimbra> updriver;
  bool color = false;
  std::map<int, int> scores;
  std::shared_mutex smu;

  // Makes scores and the client, then proves the login with one usage request.
  common::Error Init();

  // Adds delta to the count of a result code, under smu.
  void update(int code, int delta = 1);

  // Remote working directory.
  std::string AbsPath(const std::string& path) const;
  std::pair<bool, bool> IsNimbraDir(const std::string& path);  // (isDir, exists)
  static std::pair<bool, bool> IsLocalDir(const std::string& path);
  void Pwd();
  void Mkdir(const std::vector<std::string>& paths);
  void Cd(const std::string& path);

  // Session summary.
  void Info();

  // Each family of remote commands declares its operations in its own
  // section below; their bodies live in src/tesk/ops/.

  // -- Browsing and removal: ls, tree, rm (ops/ls.cc, ops/tree.cc, ops/rm.cc).

  // -- Download: get (ops/get.cc).

  // -- Upload: put, upload (ops/put.cc).
  // One local file or tree, or a web URL, to upPath; trees with workers threads.
  void Put(const std::string& localPath, const std::string& upPath, int workers);
  // Local trees one after the other, then the files in parallel, under upPath.
  void Upload(const std::vector<std::string>& localPaths, const std::string& upPath, int workers);

  // -- Synchronisation: sync (ops/sync.cc).

  // -- Service tasks: post, purge (ops/tasks.cc).
  // Submits the JSON list of the task file; the notify address defaults to
  // TESK_NOTIFY_URL and there is no built-in one. Prints the task ids.
  void PostTask(const std::string& appName, const std::string& notifyUrl, const std::string& taskFile);
  // Purges the URLs and the non-empty lines of listFile (when named) in one
  // request; a URL without "http" in front gets "http://".
  void Purge(std::vector<std::string> urls, const std::string& listFile);
};

// NimbraConfig for a session: user agent and the endpoint settings of the
// environment (TESK_ENDPOINT, TESK_PURGE_ENDPOINT).
nimbra::NimbraConfig makeNimbraConfig(const std::string& bucket, const std::string& op,
                                      const std::string& password);

std::string humanizeSize(int64_t bytes);
// Verifies the credentials, then encodes them.
common::Result<std::string> makeAuthStr(const std::string& bucket, const std::string& op,
                                        const std::string& password);

}  // namespace tesk
