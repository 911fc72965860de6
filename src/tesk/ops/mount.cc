// The mount operation: the mount library over this session's client, with
// the program's way of sending a file and of writing messages.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/lexpath.h"
#include "mount/mount.h"
#include "tesk/state/config.h"
#include "tesk/front/console.h"
#include "tesk/front/debug.h"
#include "tesk/ops/mount.h"
#include "tesk/state/session.h"
#include "tesk/ops/upload_file.h"

namespace tesk {

namespace {

constexpr const char* kMountCacheDirName = ".tesk.mount";

}  // namespace

void Session::Mount(const std::string& remoteDir, const std::string& mountPoint, const MountOptions& settings) {
  mount::MountOptions o;
  o.bucket = Bucket;
  o.remoteRoot = AbsPath(remoteDir);
  o.mountPoint = mountPoint;
  o.readOnly = settings.readOnly;
  o.allowOther = settings.allowOther;
  o.dirCacheTime = std::chrono::seconds(settings.dirCacheSeconds);
  o.cacheDir = settings.cacheDir.empty()
                   ? common::lexpath::join({common::lexpath::dir(getConfigName()), kMountCacheDirName})
                   : settings.cacheDir;
  o.cacheMem = settings.cacheMem;
  o.cacheMaxSize = settings.cacheMaxSize;
  o.workers = settings.run.workers;
  if (const char* v = std::getenv("TESK_MOUNT_DRAIN_TIMEOUT"); v && *v) {
    int secs = -1;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), secs);
    if (ec == std::errc() && *end == '\0' && secs >= 0 && secs <= 86400) o.drainLimit = std::chrono::seconds(secs);
  }
  // --debug: the client shows each request; the mount adds each call.
  o.debug = showingRequests();
  // Large files go in parts over the read-ahead's connections, as put sends
  // them. Every save carries its digest: a close that returns 0 must mean
  // the service holds these bytes, not bytes changed on the way.
  const UploadSettings up = uploadSettings(settings.run.workers, true);
  o.upload = [this, up](common::File& f, int64_t size, const std::string& remote) {
    return putLocalFile(*this, up, f, size, remote, nullptr);
  };
  o.log = [](const std::string& line) { PrintError("%s", line); };
  // Lines that tell of progress, not of a failure: none with -q.
  if (!settings.run.quiet) o.note = o.log;

  mount::MountResult r = mount::runMount(*updriver, o);
  if (r.err) PrintErrorAndExit("%v", r.err);
  if (r.leftStaged > 0) {
    PrintErrorAndExit("mount: %d changed file%s stay staged in %s/staged; the next mount of it sends them",
                      r.leftStaged, r.leftStaged == 1 ? "" : "s", o.cacheDir);
  }
}

}  // namespace tesk
