/*
 * Decides whether a path belongs to the effective user, with an empty error meaning that it
 * passes. The two path checks begin with lstat, so that a link is judged as itself, and let a
 * missing path through; ownFileProblem applies the final file rule to a stat result the caller
 * already holds.
 */
#include "tesk/state/owned.h"

#include <unistd.h>

#include <cerrno>

#include "common/io.h"

namespace tesk {

namespace {

common::Error problem(const std::string& path, const std::string& what) {
  return common::newError(path + ": " + what);
}

common::Error notOurs(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return problem(path, "owned by uid " + std::to_string(st.st_uid));
  return {};
}

}  // namespace

common::Error checkOwnDir(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? common::Error() : common::sysError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return problem(path, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return problem(path, "not a directory");
  if (common::Error err = notOurs(path, st)) return err;
  if (st.st_mode & S_IWOTH) return problem(path, "writable by others");
  if (st.st_mode & S_IWGRP) return problem(path, "writable by its group");
  return {};
}

common::Error ownFileProblem(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return problem(path, "not a regular file");
  return notOurs(path, st);
}

common::Error checkOwnFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? common::Error() : common::sysError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) {
    if (common::Error err = notOurs(path, st)) return err;
    // Overwrites the link's data in st, so the final check judges the target's type and owner. A
    // link whose target is missing passes like a missing file.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? common::Error() : common::sysError("stat", path, errno);
  }
  return ownFileProblem(path, st);
}

}  // namespace tesk
