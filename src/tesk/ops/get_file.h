// One file of a get: fetched through the ranged downloader into a local
// file opened only once checked bytes arrive, and checked against the
// service's digest with --checksum. The walks of ops/get.cc share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "nimbra/fileinfo.h"
#include "tesk/ops/localpath.h"

struct stat;

namespace common {
class StopToken;
}  // namespace common

namespace tesk {

class ProgressBar;
class Session;
struct GetOptions;

namespace ops {

// A file whose bytes do not give the service's digest.
class DigestMismatch : public common::ErrorBase {
 public:
  explicit DigestMismatch(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// Where one downloaded file goes: a name in a directory opened below the
// target; path names it in messages and on the bar.
struct LocalFile {
  const LocalDir* dir;
  std::string name;
  std::string path;
  bool absent = false;  // examine found no file there
};

// What the steps of one get share: the session, its options, the run's
// stop (which ends every download early) and the local target.
struct GetRun {
  Session& s;
  const GetOptions& opts;
  std::shared_ptr<common::StopToken> stop;
  const LocalTarget& target;
  // The name-range mode: its bounds as absolute paths (empty: none) and the
  // directory it started from.
  std::string rangeStart{}, rangeEnd{}, rangeTop{};
};

// A failure of the local side (a full disk, a read-only or failing device,
// a refused permission): trying again after a pause does not mend it.
inline bool isLocalFailure(const common::Error& err) { return err.as<common::SysError>() != nullptr; }

// The local file at f, links not followed: false in *present when there is
// none. A link or anything but a regular file is refused and left alone.
common::Error examine(const LocalFile& f, struct stat* st, bool* present);

// One file through the ranged downloader, works ranges at once.
common::Error getFileWithProgress(const GetRun& run, const std::string& remotePath, const LocalFile& f,
                                  const nimbra::FileInfo& info, int works, bool cont,
                                  ProgressBar* triesBar = nullptr);

// One file into the directory rel below the target, as name: the directory
// is made when missing, and a link in the file's place is refused.
common::Error getFileInto(const GetRun& run, const std::string& remotePath, const nimbra::FileInfo& info,
                          const std::string& rel, const std::string& name, const std::string& shown, int works,
                          bool cont);

}  // namespace ops

}  // namespace tesk
