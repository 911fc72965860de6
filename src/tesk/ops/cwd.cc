// The remote working directory: resolution of typed paths and the commands
// that move around the bucket.
#include <string>
#include <vector>

#include "common/io.h"
#include "common/lexpath.h"
#include "tesk/front/console.h"
#include "tesk/ops/listing.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;

std::string Session::AbsPath(const std::string& path) const {
  std::string result;
  if (!path.empty() && path[0] == '/') {
    result = lp::clean(path);
  } else if (path.empty()) {
    result = lp::clean(CWD);
  } else {
    result = lp::join({CWD, path});
  }
  // A trailing slash survives resolution: "cd a/" is remembered as "/a/".
  if (!path.empty() && path.back() == '/' && result != "/") result += '/';
  return result;
}

std::pair<bool, bool> Session::IsNimbraDir(const std::string& path) {
  const std::string abs = AbsPath(path);
  auto info = updriver->GetInfo(abs);
  if (!info.err) return {info.value.IsDir, true};
  // Only the service's "not found" says that nothing is there; any other
  // failure (a refusal, a refused redirect, TLS, a reset) is told as it is.
  if (!ops::isNotFound(info.err)) PrintErrorAndExit("getinfo %s: %v", ErrName(abs), info.err);
  return {false, false};
}

std::pair<bool, bool> Session::IsLocalDir(const std::string& path) {
  auto st = common::statPath(path);
  if (st.err) return {false, false};
  return {st.value.is_dir, true};
}

void Session::Pwd() { Print("%s", CWD); }

void Session::Mkdir(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // Deepest first, then each ancestor up to (not including) the root. A
    // path that is not absolute (a damaged stored CWD) would never reach the
    // root, so "." ends the walk as well.
    for (std::string cur = AbsPath(path); cur != "/" && cur != "." && !cur.empty(); cur = lp::dir(cur)) {
      if (auto err = updriver->Mkdir(cur)) PrintErrorAndExit("mkdir %s: %v", cur, err);
    }
  }
}

void Session::Cd(const std::string& path) {
  std::string target = AbsPath(path);
  if (!IsNimbraDir(target).first) PrintErrorAndExit("cd: %s: Not a directory", target);
  CWD = target;
  Print(target);
  // Remembered for the next run; a session from an auth string is not stored.
  if (!config) return;
  const Session& moved = *this;
  // Only this session's directory changes: what other runs stored since
  // this one started stays.
  updateConfigFile([&](Config& stored) {
    const int i = stored.IndexOf(moved);
    if (i < 0) return false;  // logged out meanwhile
    stored.Sessions[size_t(i)]->CWD = moved.CWD;
    return true;
  });
}

}  // namespace tesk
