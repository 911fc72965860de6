// The building blocks of the client's operations: the endpoint, the one
// HTTP exchange every request goes through, the REST request builder, the
// plain and resumable uploads, the processing and form requests, and the
// helpers of the listing and the multipart upload. For the client's own
// units and the tests; the program works through nimbra.h alone.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/try_number.h"
#include "common/backoff.h"
#include "nimbra/nimbra.h"

namespace nimbra {

struct RESTRequestConfig {
  std::string Method;
  std::string Uri;
  std::string Query;
  std::optional<Headers> headers;
  bool CloseBody = false;
  common::Reader* HTTPBody = nullptr;  // not owned
  bool UseMD5 = false;
};

// The iterator text of the last listing page.
inline constexpr const char* kListEndMarker = "g2gCZAAEbmV4dGQAA2VvZg";

// Length of a request body known without reading it: a local file's size,
// NimbraPutReader::Len(), the unread bytes of a BytesReader, the remaining
// limit of a LimitedReader; -1 when undetermined (or no body).
int64_t bodyLength(common::Reader* body);

// Multipart helpers.
struct PartInfo {
  int64_t partSize = 0;
  int64_t partCount = 0;
};
Result<PartInfo> getPartInfo(int64_t partSize, int64_t fileSize);
bool isRecordExpired(const common::FileStat& info, const BreakPointConfig& record);

namespace detail {

inline const common::Error& errorOf(const common::Error& err) { return err; }
template <class T>
const common::Error& errorOf(const Result<T>& r) {
  return r.err;
}

// The building blocks on one client's state (which they may read and use,
// as its own operations do).
class Blocks {
 public:
  explicit Blocks(Nimbra& n) : n_(n) {}

  std::string getEndpoint(const std::string& defaultHost) const;
  Result<std::unique_ptr<Response>> doHTTPRequest(const std::string& method, const std::string& url,
                                                  const Headers& headers, common::Reader* body);
  Result<std::unique_ptr<Response>> doRESTRequest(RESTRequestConfig& c);
  common::Error put(PutObjectConfig& c);
  common::Error resumePut(PutObjectConfig& c);
  common::Error doProcessRequest(const std::string& method, const std::string& path,
                         std::map<std::string, std::string> fields, nlohmann::json* out);
  Result<nlohmann::json> doSyncProcessRequest(const std::string& method, const std::string& path,
                                              const std::string& body);
  Result<std::unique_ptr<Response>> doFormRequest(const std::string& url,
                                                  const std::map<std::string, std::string>& fields);
  bool deprecated() const { return n_.deprecated_; }
  // Runs a request that is safe to send again, and runs it again after each
  // transient failure, up to SafeRetries more times with the back-off.
  // attempt returns a common::Error or a Result.
  template <class F>
  auto safely(F&& attempt) -> decltype(attempt()) {
    for (int n = 1;; ++n) {
      const common::TryNumber tryNumber(n);
      auto out = attempt();
      const common::Error& err = errorOf(out);
      if (!err || n > n_.cfg_.SafeRetries || !isTransientFailure(err)) return out;
      common::doublingPause(n, n_.cfg_.RetryPauseUnit);
    }
  }
  Result<nlohmann::json> commitSync(const std::string& taskPath, nlohmann::json fields);
  // The answer's text of one processing request.
  Result<std::string> processRequest(const std::string& method, const std::string& path,
                                     std::map<std::string, std::string> fields);

 private:
  common::Error resumeUploadPart(PutObjectConfig& c, BreakPointConfig& record, common::File& file,
                         const common::FileStat& info);
  common::Error parallelResumePut(PutObjectConfig& c, common::File& file, const common::FileStat& info);

  Nimbra& n_;
};

}  // namespace detail

inline detail::Blocks Nimbra::blocks() { return detail::Blocks(*this); }

}  // namespace nimbra
