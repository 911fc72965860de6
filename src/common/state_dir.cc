/*
 * Makes a path one prefix at a time, then puts the last directory through the same ownership and
 * mode checks whether it was just made or already there.
 */
#include "common/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace common {

Error checkStateDir(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself; stat would follow it, and the link test below could never
  // match.
  if (::lstat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  const std::string what = "state directory " + path;
  if (S_ISLNK(st.st_mode)) return newError(what + " is a symbolic link; refused");
  if (!S_ISDIR(st.st_mode)) return newError(what + " is not a directory; refused");
  if (st.st_uid != ::geteuid()) {
    return newError(what + " belongs to user " + std::to_string(st.st_uid) + ", not to this one; refused");
  }
  // One group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return newError(what + " is open to other users (mode " + mode + "; chmod 700 it); refused");
  }
  return {};
}

Error ensureStateDir(const std::string& path) {
  if (path.empty()) return newError("state directory: empty path");
  // Parents are made as mkdir -p makes them; only the last is private.
  for (size_t i = 1; i < path.size(); ++i) {
    // For /a/b only the slash at index 2 cuts, making /a; starting at 1 avoids an empty parent.
    if (path[i] != '/') continue;
    const std::string parent = path.substr(0, i);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", parent, errno);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  return checkStateDir(path);
}

}  // namespace common
