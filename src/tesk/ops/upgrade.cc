// Self-upgrade: upgrade. The latest published executable replaces the
// running one once its digest matches; the steps are in upgrade.h.
#include <unistd.h>

#include <string>

#include "tesk/front/console.h"
#include "tesk/ops/ops.h"
#include "tesk/ops/self_upgrade.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Removes the temporary file on every way out but a completed rename.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void ops::Upgrade() {
  auto latest = GetLatestVersion();
  if (latest.err) PrintErrorAndExit("Find Latest Version: %v", latest.err);
  Print("Find Latest Version: %s", latest.value);
  Print("Current Version: %s", ProgramVersion);
  if (latest.value == ProgramVersion) return;

  const std::string exe = executablePath();
  const std::string tmpPath = exe + ".upgrade";
  auto tmp = CreateTemp(tmpPath);
  if (tmp.err) PrintErrorAndExit("Download Binary %s: %v", ProgramVersion, tmp.err);
  // The process ends without unwinding on a failure: the message waits until
  // the guard has removed the file.
  common::Error failed;
  std::string stage;
  {
    TempGuard guard{tmpPath};
    auto written = DownloadBin(latest.value, *tmp.value);
    failed = written.err ? written.err : checkDigest(latest.value, written.value);
    if (!failed) {
      Print("Download Binary %s: OK", ProgramVersion);
      failed = ChmodAndRename(*tmp.value, exe);
      if (!failed) guard.path.clear();
      stage = "Chmod " + exe;
    } else {
      stage = std::string("Download Binary ") + ProgramVersion;
    }
    tmp.value.reset();
  }
  if (failed) PrintErrorAndExit("%s: %v", stage, failed);
  Print("Chmod %s: OK", exe);
}

}  // namespace tesk
