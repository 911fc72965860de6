// Sending one local file, as put, upload and sync all do: files of 100 MiB
// or more as a multipart upload whose parts go over several connections and
// which a later run continues; smaller ones as one PUT that is tried again
// after a transient failure. With a digest sent, the service refuses bytes
// that changed on the way, and the upload is tried again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"

namespace nimbra {
class PartBuffers;
}  // namespace nimbra

namespace tesk {

class Session;
class ProgressBar;

// How the files of the running put, upload or sync are sent.
struct UploadSettings {
  int partWorkers = 5;   // connections for the parts of one large file
  bool checksum = false;  // digests sent for the service to check
  // The part buffers of an upload from standard input: partWorkers + 1 in
  // all (a file's parts are read by the connections that send them).
  std::shared_ptr<nimbra::PartBuffers> buffers;
};

// The settings of a run of that many workers.
UploadSettings uploadSettings(int workers, bool checksum);

inline constexpr int64_t kMultipartMinSize = 100 * 1024 * 1024;
inline constexpr int64_t kUploadPartSize = 10 * 1024 * 1024;
inline constexpr int kMaxPartTries = 10;
// Attempts of a whole-file PUT: the first and three more.
inline constexpr int kPutAttempts = 4;

// Sends file (size bytes, as examined before) to remotePath with the run's
// upload settings; bar (may be null) follows the bytes the service
// acknowledged.
common::Error putLocalFile(Session& s, const UploadSettings& up, common::File& file, int64_t size,
                           const std::string& remotePath, ProgressBar* bar);

// A failure of a whole-file PUT that a fresh attempt may not meet: 5xx,
// 429, the connection failing before an answer, or the body refused for
// its digest.
bool transientPutFailure(const common::Error& err);

}  // namespace tesk
