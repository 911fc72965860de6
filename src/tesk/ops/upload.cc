// upload: many local files and trees under one remote directory; trees go
// as put sends them (ops/put.h), then the files in parallel.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "common/utf8.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/put.h"
#include "tesk/ops/upload_file.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

// One file queued by "upload".
struct UploadedFile {
  std::string LocalPath;
  std::string UpPath;
  common::FileStat LocalInfo;
};

// A worker stops at its first failure; the others finish the list. Files
// that no worker was left to take are named too. False when a file failed.
bool putFilesWitchProgress(Session& s, const RunOptions& run, const UploadSettings& up,
                           const std::vector<UploadedFile>& files) {
  std::atomic<bool> failed{false};
  std::vector<char> taken(files.size(), 0);  // each index is written by one worker
  TreeFound(int64_t(files.size()));
  // A dry run's lines come in list order.
  common::runPool<size_t>(
      run.dryRun ? 1 : size_t(run.workers),
      [&](const std::function<bool(size_t)>& submit) {
        for (size_t i = 0; i < files.size(); ++i) {
          if (!submit(i)) break;  // every worker has stopped
        }
      },
      [&](size_t& i) {
        taken[i] = 1;
        const UploadedFile& f = files[i];
        auto err = ops::putFileWithProgress(s, run, up, f.LocalPath, f.UpPath, f.LocalInfo);
        TreeDone(bool(err));
        if (err) {
          PrintError("putFileWithProgress error:  %v", err);
          failed = true;
          return false;
        }
        return true;
      });
  size_t left = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (taken[i]) continue;
    PrintError("put %s: not uploaded: every worker stopped after a failure", files[i].LocalPath);
    ++left;
  }
  if (left > 0) {
    PrintError("upload: %d of %d files were not sent: every worker stopped after a failure", left, files.size());
  }
  return !failed.load();
}

}  // namespace

void Session::Upload(const std::vector<std::string>& localPaths, const std::string& upPath,
                     const UploadOptions& opts) {
  const RunOptions& run = opts.run;
  const UploadSettings uploads = uploadSettings(run.workers, run.checksum);
  const std::string target = AbsPath(upPath);
  auto info = updriver->GetInfo(target);
  if (!info.err && !info.value.IsDir) PrintErrorAndExit("upload: %s: Not a directory", target);

  // Everything is examined before anything is sent.
  std::vector<std::string> dirs;
  std::vector<UploadedFile> files;
  bool ok = true;
  for (const auto& path : localPaths) {
    auto st = common::statPath(path);
    if (st.err) PrintErrorAndExit("%s", st.err);
    const std::string remote = lp::join({target, lp::base(path)});
    if (!common::validUTF8(remote)) {
      PrintError("put %s: %s", path, common::kNotUTF8Name);
      ok = false;
    } else if (st.value.is_dir) {
      dirs.push_back(path);
    } else {
      files.push_back(UploadedFile{path, remote, st.value});
    }
  }
  // One overall line for everything of the command, when it is more than a file.
  std::optional<TreeProgressScope> overall;
  if (!dirs.empty() || files.size() > 1) overall.emplace(!run.dryRun);
  for (const auto& dir : dirs) ok = ops::putDir(*this, run, uploads, dir, lp::join({target, lp::base(dir)})) && ok;
  ok = putFilesWitchProgress(*this, run, uploads, files) && ok;
  if (!ok) detail::exitFailure();
}

}  // namespace tesk
