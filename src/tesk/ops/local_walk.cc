/*
 * Walks a local tree depth first and reports what it meets to a visitor. walkLocal starts the
 * recursion with an empty relative path and one ancestor stack shared by all levels; each level
 * looks up its path, asks the filter, reports, then reads the directory and descends. Each
 * successful enter on the stack is paired with one leave after the children are done, so the stack
 * holds exactly the directories from the start down to the current one.
 */
#include "tesk/ops/local_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "tesk/ops/match.h"

namespace tesk {

namespace {

// A local child path; the parent may end with a separator.
std::string localJoin(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

void walkFrom(const std::string& path, const std::string& rel, const PathFilter& filter, const WalkVisitor& visit,
              WalkAncestors& ancestors) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // What cannot be looked up (a broken link) counts as a file.
    if (rel.empty() || filter.includes(rel, false)) visit(path, {}, common::sysError("stat", path, err));
    return;
  }
  common::FileStat info;
  info.size = st.st_size;
  info.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  // Returning before the directory is read prunes the whole subtree; the starting path has an
  // empty rel and is never filtered.
  if (!rel.empty() && !filter.includes(rel, info.is_dir)) return;
  if (!info.is_dir) {
    visit(path, info, {});
    return;
  }
  // A refused enter pushed nothing, so this return must not call leave.
  if (auto err = ancestors.enter(uint64_t(st.st_dev), uint64_t(st.st_ino))) {
    visit(path, info, err);
    return;
  }
  auto entries = readLocalDir(path);
  visit(path, info, entries.err);
  for (const auto& e : entries.value) {
    const std::string& name = e.meta.Name;
    walkFrom(localJoin(path, name), rel.empty() ? name : rel + "/" + name, filter, visit, ancestors);
  }
  ancestors.leave();
}

}  // namespace

common::Result<std::vector<localEntry>> readLocalDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, common::sysError("open", dir, errno)};
  std::vector<localEntry> entries;
  common::Error err;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = common::sysError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    localEntry entry;
    // Relative to the open directory: far cheaper than a lookup of the
    // whole path, and sync needs every file's time anyway.
    struct stat st;
    // Flag 0 follows links. An entry whose lookup fails is still listed, with looked left false.
    if (::fstatat(::dirfd(d), name.c_str(), &st, 0) == 0) {
      entry.meta.IsDir = S_ISDIR(st.st_mode);
      entry.special = !entry.meta.IsDir && !S_ISREG(st.st_mode);
      entry.mtimeNs = common::mtimeNsOf(st);
      entry.looked = true;
    }
    entry.meta.Name = std::move(name);
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (err) return {{}, err};
  std::sort(entries.begin(), entries.end(),
            [](const localEntry& a, const localEntry& b) { return a.meta.Name < b.meta.Name; });
  return {std::move(entries), {}};
}

common::Error WalkAncestors::enter(uint64_t dev, uint64_t ino) {
  const std::pair<uint64_t, uint64_t> id{dev, ino};
  if (std::find(stack_.begin(), stack_.end(), id) != stack_.end()) {
    return common::newError("a link back to one of its own parent directories, skipped");
  }
  stack_.push_back(id);
  return {};
}

void walkLocal(const std::string& path, const PathFilter& filter, const WalkVisitor& visit) {
  WalkAncestors ancestors;
  walkFrom(path, "", filter, visit, ancestors);
}

}  // namespace tesk
