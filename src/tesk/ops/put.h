// What put shares with upload (ops/put.cc): one local file with its progress
// bar or log lines, and a local tree through a pool of workers.
#pragma once

#include <string>

#include "common/error.h"
#include "common/io.h"

namespace tesk {

class Session;
struct UploadSettings;

namespace ops {

// One regular file (info as examined before) to upPath.
common::Error putFileWithProgress(Session& s, const UploadSettings& up, const std::string& localPath,
                                  const std::string& upPath, const common::FileStat& info);

// Every entry is tried; a failed one is reported and the others go on.
// False when an entry failed.
bool putDir(Session& s, const UploadSettings& up, const std::string& localDir, const std::string& upPath,
            int workers);

}  // namespace ops

}  // namespace tesk
