#include "tesk/ops/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/error.h"
#include "tesk/front/console.h"
#include "tesk/ops/localpath.h"
#include "tesk/ops/match.h"
#include "tesk/ops/run_options.h"

namespace tesk::ops {

namespace {

struct Pruning {
  const RemoteNames& names;
  const PathFilter& filter;
  const RunOptions& run;
  int failures = 0;
};

std::string localChild(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in the open directory fd, in byte order; false (reported) when
// it cannot be read.
bool readNames(int fd, const std::string& shown, std::vector<std::string>* out, Pruning& p) {
  // The target's descriptors may serve for lookups only: reading needs one
  // of its own.
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    PrintError("remove %s: %v", shown, common::sysError("open", shown, errno));
    ++p.failures;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name != "." && name != "..") out->push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    PrintError("remove %s: %v", shown, common::sysError("readdirent", shown, err));
    ++p.failures;
    return false;
  }
  std::sort(out->begin(), out->end());
  return true;
}

// Prunes the open directory fd (shown as shown, at rel from the tree's
// root). remote: the directory is on the service, so its entries are
// looked up in names; otherwise all of it goes. True when nothing is left in
// it (a dry run counts what it would remove as gone).
bool pruneDir(int fd, const std::string& shown, const std::string& rel, bool remote, Pruning& p) {
  std::vector<std::string> names;
  if (!readNames(fd, shown, &names, p)) return false;
  bool empty = true;
  for (const auto& name : names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string path = localChild(shown, name);
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      PrintError("remove %s: %v", path, common::sysError("lstat", path, errno));
      ++p.failures;
      empty = false;
      continue;
    }
    const bool isDir = S_ISDIR(st.st_mode);
    if (!p.filter.empty() && !p.filter.includes(childRel, isDir)) {
      empty = false;  // left out by the rules: kept
      continue;
    }
    const auto it = remote ? p.names.find(childRel) : p.names.end();
    if (it != p.names.end()) {
      empty = false;
      // A directory of the service's is pruned in turn; a kind that differs
      // from the service's was the download's to report, and stays.
      if (!isDir || !it->second) continue;
    }
    bool gone = true;
    if (isDir) {
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        PrintError("remove %s: %v", path, common::sysError("open", path, errno));
        ++p.failures;
        empty = false;
        continue;
      }
      gone = pruneDir(child, path, childRel, it != p.names.end(), p);
      ::close(child);
      if (it != p.names.end()) continue;
    }
    if (!gone) {
      empty = false;
      continue;
    }
    if (skipInDryRun(p.run, Change::RemoveLocal, path)) continue;
    if (::unlinkat(fd, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0) {
      PrintError("remove %s: %v", path, common::sysError(isDir ? "rmdir" : "unlink", path, errno));
      ++p.failures;
      empty = false;
      continue;
    }
    if (!p.run.quiet) Print("remove %s", path);
  }
  return empty;
}

}  // namespace

int pruneLocal(const LocalTarget& target, const std::string& rel, const RemoteNames& names, const RunOptions& run) {
  const bool dryRun = run.dryRun;
  Pruning p{names, run.filter, run};
  const std::string shown = rel.empty() ? target.path() : localChild(target.path(), rel);
  int fd = -1;
  LocalDir dir;
  if (dryRun) {
    // Nothing was made: what is not there has nothing to remove.
    fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : (PrintError("remove %s: %v", shown, common::sysError("open", shown, errno)), 1);
  } else {
    auto opened = target.openDir(rel, false);
    if (opened.err) {
      PrintError("remove %s: %v", shown, opened.err);
      return 1;
    }
    dir = std::move(opened.value);
  }
  pruneDir(dryRun ? fd : dir.fd(), shown, "", true, p);
  if (fd >= 0) ::close(fd);
  return p.failures;
}

}  // namespace tesk::ops
