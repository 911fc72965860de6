// The Nimbra storage service client. It never prints and never reads the
// command line: every operation returns a result and an error value whose
// text the caller shows unchanged. After construction (and the optional
// setters) a client is read-only and may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/channel.h"
#include "common/error.h"
#include "common/io.h"
#include "nimbra/answer.h"
#include "nimbra/errors.h"
#include "nimbra/fileinfo.h"
#include "nimbra/http.h"

namespace nimbra {

template <class T>
using Result = common::Result<T>;

// Built-in endpoint hosts.
inline constexpr const char* kRestHost = "v0.api.nimbra.com";
inline constexpr const char* kProcessHost = "p0.api.nimbra.com";
inline constexpr const char* kSyncProcessHost = "p1.api.nimbra.com";
inline constexpr const char* kPurgeEndpoint = "http://purge.nimbra.com/purge/";
inline constexpr const char* kLibraryVersion = "3.0.1";
// The default user agent: service name, product phrase, "V2/" and the version.
std::string defaultUserAgent();

struct NimbraConfig {
  std::string Bucket;
  std::string Operator;
  std::string Password;  // in clear; the client keeps only its MD5 digest
  std::string Secret;    // form secret of the deprecated form signature
  std::map<std::string, std::string> Hosts;  // only "host" is consulted
  std::string UserAgent;
  bool UseHTTP = false;
  // Replaces the fixed purge endpoint when not empty (a full URL).
  std::string PurgeEndpoint;
  // Seconds a transfer may go without moving a byte; 0 for no limit.
  int64_t IdleTimeoutSeconds = 300;
  // Requests that are safe to send again (the usage request, HEAD, mkdir,
  // a multipart initiate, a listing page) are, after a transient failure,
  // tried this many more times, the pause before try n + 1 being 2^(n-1)
  // units plus a random part of one.
  int SafeRetries = 3;
  std::chrono::milliseconds RetryPauseUnit{1000};
  // The bandwidth budget every transfer of the client draws on (shared
  // with other clients that hold the same one); none: no limit.
  std::shared_ptr<common::RateLimiter> RateLimit = {};
};

// A failure that the same request may well not meet again: a 5xx or 429
// answer, or the connection failing (refused, reset, closed before an
// answer, idle past the timeout).
bool isTransientFailure(const common::Error& err);

// The service refused a body whose digest did not match what it received
// (400, Content-MD5 or multipart MD5 mismatch): the bytes changed on the
// way, and a fresh attempt may well arrive intact.
bool isDigestRefusal(const common::Error& err);

// A request body that knows its length and digest without being read.
class NimbraPutReader : public common::Reader {
 public:
  virtual int64_t Copyed() const = 0;
  virtual int64_t Len() const = 0;
  virtual std::string MD5() = 0;  // leaves the reader at the body's start
};

struct RESTAuthConfig {
  std::string Method, Uri, DateStr, LengthStr;
};
struct UnifiedAuthConfig {
  std::string Method, Uri, DateStr, Policy, ContentMD5;
};
struct PurgeAuthConfig {
  std::string PurgeList, DateStr;
};

struct DeleteObjectConfig {
  std::string Path;
  bool Async = false;
  bool Folder = false;
};
struct MoveObjectConfig {
  std::string SrcPath, DestPath;
  std::optional<Headers> headers;
};
using CopyObjectConfig = MoveObjectConfig;
struct ModifyMetadataConfig {
  std::string Path, Operation;
  std::optional<Headers> headers;
};

using ObjectsChan = common::Channel<FileInfo>;
using QuitChan = common::Channel<bool>;

struct GetObjectsConfig {
  std::string Path;
  std::optional<Headers> headers;
  std::shared_ptr<ObjectsChan> ObjectsChan_;  // must be given
  std::shared_ptr<QuitChan> QuitChan_;        // created when absent
  int MaxListObjects = 0;
  int MaxListTries = 0;   // 0: unlimited
  int MaxListLevel = 0;   // -1 unlimited; below 2 no recursion
  bool DescOrder = false;
  // When set, an entry for which it is true (its Name the path from the
  // listed directory) is neither delivered nor, for a directory, listed.
  std::function<bool(const FileInfo&)> Skip;
  // From a directory's second page on, each next page is asked for while the
  // one before is still handed on (a thread and connection of the walk's
  // own): for a walk whose consumer keeps up, such as one long listing.
  bool PagesAhead = false;
  // Working state of the walk; callers leave these alone.
  std::string rootDir;
  int level = 0;
  int objNum = 0;
  int try_ = 0;
  int refusedNum = 0;                // entries refused for their names
  std::vector<std::string> refused;  // the first few of them, for the message
};

// The end of a walk that refused entries whose names are empty, ".", "..",
// hold a ".." element or begin with "/" (they would list the same directory
// again or reach outside it); every other entry was delivered.
class RefusedNamesError : public common::ErrorBase {
 public:
  RefusedNamesError(int count, std::vector<std::string> shown) : count_(count), shown_(std::move(shown)) {}
  std::string message() const override;

 private:
  int count_;
  std::vector<std::string> shown_;
};

struct ListObjectsConfig {
  std::string Path;
  std::optional<Headers> headers;
  std::string Iter;
  int MaxListTries = 0;
  bool DescOrder = false;
  int Limit = 0;
};

struct ListObjectsResult {
  std::vector<FileInfo> entries;
  std::string nextIter;  // empty after the last page
};

struct GetObjectConfig {
  std::string Path;
  std::optional<Headers> headers;
  std::string LocalPath;
  common::Writer* writer = nullptr;  // not owned
};

struct GetRequestConfig {
  std::string Path;
  std::optional<Headers> headers;
};

class PartBuffers;

struct PutObjectConfig {
  std::string Path;
  std::string LocalPath;
  common::Reader* Reader = nullptr;  // not owned
  std::optional<Headers> headers;
  bool UseMD5 = false;
  bool UseResumeUpload = false;
  int64_t ResumePartSize = 0;
  int MaxResumePutTries = 0;
  // Above 0: the resumable upload sends its parts in any order over up to
  // this many connections at once, each connection reading its part from
  // the file (the whole-file digest is read in order beside them); a
  // stored record is continued with the parts the service does not hold
  // yet. 0: one part after the other.
  int ResumeWorkers = 0;
  // Bytes of each part the service holds: acknowledged ones, and those
  // found already there when continuing, once their local bytes were found
  // to give the digest the service reports (those go to OnHeldPart instead
  // when it is set). Called from any thread.
  std::function<void(int64_t)> OnPart;
  std::function<void(int64_t)> OnHeldPart;
};

// An upload from a stream whose length is known only once it ends (standard
// input), read once and in order, in parts of PartSize bytes. A stream that
// ends within its first part goes as one PUT; a longer one as a multipart
// upload whose parts go over up to Workers connections while the calling
// thread reads the next ones. A failed request is sent again from its
// buffer as long as Again says so; a failure given up on fails the upload,
// which is then never completed, so no partial object appears.
struct PutStreamConfig {
  std::string Path;
  common::Reader* Reader = nullptr;  // not owned
  std::optional<Headers> headers;    // more headers of the object (Content-Type)
  int64_t PartSize = 10 * 1024 * 1024;
  int Workers = 1;
  // The one PUT carries its Content-MD5, a multipart upload the whole
  // stream's digest at completion: the service refuses bytes changed on
  // the way.
  bool UseMD5 = false;
  // The part buffers (at least two); absent: Workers + 1 of its own. The
  // bytes held never exceed them.
  std::shared_ptr<PartBuffers> Buffers;
  // Whether to send a failed request again (attempt: its number, from 1);
  // it may pause before it answers. Absent: never.
  std::function<bool(const common::Error&, int attempt)> Again;
  // Bytes the service acknowledged, a part at a time. Called from any thread.
  std::function<void(int64_t)> OnPart;
};

// Multipart upload.
inline constexpr int64_t kMinResumePutFileSize = 10 * 1024 * 1024;
inline constexpr int64_t kDefaultPartSize = 1024 * 1024;
inline constexpr int64_t kMinPartSize = 1024 * 1024;
inline constexpr int64_t kMaxPartNum = 10000;

struct InitMultipartUploadConfig {
  std::string Path;
  int64_t PartSize = 0;
  int64_t ContentLength = 0;
  std::string ContentType;
  bool OrderUpload = false;
};
struct InitMultipartUploadResult {
  std::string UploadID;
  std::string Path;
  int64_t PartSize = 0;
};
struct UploadPartConfig {
  common::Reader* Reader = nullptr;
  int64_t PartSize = 0;
  int PartID = 0;
};
struct CompleteMultipartUploadConfig {
  std::string Md5;
};
struct ListMultipartConfig {
  std::string Prefix;
  int64_t Limit = 0;
};
struct ListMultipartPartsConfig {
  int BeginID = 0;
};
struct MultipartUploadFile {
  std::string Key, UUID;
  bool Completed = false;
  int64_t CreatedAt = 0;
};
struct ListMultipartUploadResult {
  std::vector<MultipartUploadFile> Files;
};
struct MultipartUploadedPart {
  std::string Etag;
  int64_t Size = 0;
  int Id = 0;
};
struct ListUploadedPartsResult {
  std::vector<MultipartUploadedPart> Parts;
};
struct DisorderPart {
  int64_t ID = 0, Size = 0, LastModified = 0;
  std::string Etag;
};
struct ResumeProcessResult {
  std::string UploadID, Path;
  int64_t NextPartSize = 0, NextPartID = 0;
  std::vector<DisorderPart> Parts;
};

struct BreakPointConfig {
  std::string UploadID;
  int PartID = 0;
  int64_t PartSize = 0;
  int64_t FileSize = 0;
  Time FileModTime = kZeroTime;
  Time LastTime = kZeroTime;
};

// Resume-point store; must allow concurrent calls.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Delete(const std::string& key) = 0;
  virtual std::optional<BreakPointConfig> Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, const BreakPointConfig& record) = 0;
  virtual void TimedClearance() = 0;
};

// Form upload and processing (nimbra/process.h: their settings hold JSON values).
struct FormUploadConfig;
struct FormUploadResp;
struct CommitTasksConfig;
struct LiveauditCreateTask;
struct LiveauditCancelTask;
struct SyncCommonTask;

namespace detail {
class Blocks;
}

// The client's interface. The requests its operations are built from are
// in nimbra/detail.h, for the client's own units and the tests.
class Nimbra {
 public:
  explicit Nimbra(const NimbraConfig& config);
  ~Nimbra();
  Nimbra(const Nimbra&) = delete;
  Nimbra& operator=(const Nimbra&) = delete;

  // Settings as the client holds them (Password is the MD5 digest).
  const NimbraConfig& config() const { return cfg_; }

  void SetHTTPClient(std::shared_ptr<HTTPClient> client);
  void UseDeprecatedApi();
  void Close();

  // Signatures.
  std::string MakeRESTAuth(const RESTAuthConfig& c) const;
  std::string MakeUnifiedAuth(const UnifiedAuthConfig& c) const;
  std::string MakePurgeAuth(const PurgeAuthConfig& c) const;
  std::string MakeProcessAuth(const std::map<std::string, std::string>& params) const;
  std::string MakeFormAuth(const std::string& policy) const;

  // Object information and simple operations.
  Result<FileInfo> GetInfo(const std::string& path);
  Result<int64_t> Usage();
  common::Error Mkdir(const std::string& path);
  common::Error Delete(const DeleteObjectConfig& c);
  common::Error Move(const MoveObjectConfig& c);
  common::Error Copy(const CopyObjectConfig& c);
  common::Error ModifyMetadata(ModifyMetadataConfig& c);

  // Listing.
  common::Error List(GetObjectsConfig& c);
  Result<ListObjectsResult> ListObjects(ListObjectsConfig& c);

  // Download.
  Result<FileInfo> Get(GetObjectConfig& c);
  Result<std::unique_ptr<Response>> GetRequest(const GetRequestConfig& c);

  // Upload.
  common::Error Put(PutObjectConfig& c);
  common::Error PutStream(PutStreamConfig& c);
  Result<InitMultipartUploadResult> InitMultipartUpload(const InitMultipartUploadConfig& c);
  common::Error UploadPart(const InitMultipartUploadResult& upload, const UploadPartConfig& c);
  common::Error CompleteMultipartUpload(const InitMultipartUploadResult& upload,
                                const CompleteMultipartUploadConfig* c);
  Result<ListMultipartUploadResult> ListMultipartUploads(const ListMultipartConfig& c);
  Result<ListUploadedPartsResult> ListMultipartParts(const InitMultipartUploadResult& upload,
                                                     const ListMultipartPartsConfig& c);
  Result<ResumeProcessResult> GetResumeProcess(const std::string& path);
  void SetRecorder(std::shared_ptr<Recorder> recorder);
  void SetTimedTask(std::function<void()> task);
  // Forwarders to the recorder.
  void Set(const std::string& key, const BreakPointConfig& record);
  void TimedClearance();

  // Form upload.
  Result<FormUploadResp> FormUpload(FormUploadConfig& c);

  // Processing and purge.
  Result<std::vector<std::string>> CommitTasks(const CommitTasksConfig& c);
  Result<std::map<std::string, int64_t>> GetProgress(const std::vector<std::string>& taskIds);
  Result<std::map<std::string, nlohmann::json>> GetResult(const std::vector<std::string>& taskIds);
  Result<nlohmann::json> CommitSyncTasks(const LiveauditCreateTask& t);
  Result<nlohmann::json> CommitSyncTasks(const LiveauditCancelTask& t);
  Result<nlohmann::json> CommitSyncTasks(const SyncCommonTask& t);
  Result<std::vector<std::string>> Purge(const std::vector<std::string>& urls);

 private:
  // The building blocks of the operations (nimbra/detail.h) work on the
  // state below.
  friend class detail::Blocks;
  detail::Blocks blocks();

  NimbraConfig cfg_;
  std::shared_ptr<HTTPClient> httpc_;
  bool deprecated_ = false;
  std::shared_ptr<Recorder> recorder_;
  // The timed tasks (nimbra/timed_tasks.h).
  struct TimedTasks;
  std::unique_ptr<TimedTasks> timed_;
};

// Never fails.
std::unique_ptr<Nimbra> NewNimbra(const NimbraConfig& config);

// checkResponse: none for 200..299, otherwise a service common::Error; the body is
// read and closed for a failure.
common::Error checkResponse(Response& resp);

// Reads a decimal body ("read body", "parse int").
Result<int64_t> readHTTPBodyToInt(Response& resp);

// MD5 of a seekable reader from its start, put back at the start after.
Result<std::string> md5File(common::ReadSeeker& r);

// Decodes one listing page: iterator and entries.
struct ListPage {
  std::string iter;
  std::vector<FileInfo> entries;
};

}  // namespace nimbra
