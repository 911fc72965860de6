// What a mount is asked to do, and what it needs from the program above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/io.h"

namespace mount {

inline constexpr int64_t kMiB = 1024 * 1024;

// Sends a staged local file of size bytes to remotePath (a whole-file PUT,
// or a multipart upload for a large one, with the program's retry rule).
using UploadFunc = std::function<common::Error(common::File& file, int64_t size, const std::string& remotePath)>;

struct MountOptions {
  std::string bucket;       // names the staged files of this bucket
  std::string remoteRoot;   // absolute remote directory shown at the mount point
  std::string mountPoint;
  bool readOnly = false;
  bool allowOther = false;
  std::chrono::seconds dirCacheTime{60};
  std::string cacheDir;     // staged files live below it
  int64_t cacheMem = 256 * kMiB;
  int64_t cacheMaxSize = 10 * 1024 * kMiB;
  int workers = 5;          // connections for read-ahead
  bool debug = false;
  // Longest wait for pending uploads when stopped by a signal.
  std::chrono::seconds drainLimit{60};
  UploadFunc upload;
  // One message line (no line feed); called from any thread. log tells of
  // failures, note of progress (mounted, sent); note may be empty.
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> note;
};

}  // namespace mount
