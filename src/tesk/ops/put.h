// What put shares with upload (ops/put.cc): one local file with its progress
// bar or log lines, and a local tree through a pool of workers.
#pragma once

#include <string>

#include "common/error.h"
#include "common/io.h"
#include "tesk/ops/run_options.h"

namespace tesk {

class Session;
struct UploadSettings;

// What put and upload are told by their commands: the workers, the rules,
// --checksum and --dry-run.
struct PutOptions {
  RunOptions run{};
};
struct UploadOptions {
  RunOptions run{};
};

namespace ops {

// One regular file (info as examined before) to upPath.
common::Error putFileWithProgress(Session& s, const RunOptions& run, const UploadSettings& up,
                                  const std::string& localPath, const std::string& upPath,
                                  const common::FileStat& info);

// Every entry is tried, run.workers at once; a failed one is reported and
// the others go on. False when an entry failed.
bool putDir(Session& s, const RunOptions& run, const UploadSettings& up, const std::string& localDir,
            const std::string& upPath);

}  // namespace ops

}  // namespace tesk
