/*
 * Turns names into local paths and opens directories below a fixed target without leaving it.
 * confinedJoin does this on text alone, while LocalTarget works on descriptors: open records the
 * target's device and inode, openDir descends one element at a time from the target's descriptor,
 * and contains climbs back up from a followed link to look for that recorded identity. Refusals
 * are a separate error type, so callers can tell them from system failures with isRefusal.
 */
#include "tesk/ops/localpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/io.h"
#include "common/lexpath.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

// A descriptor good for looking up and creating names below a directory;
// it needs no read permission on the directory itself.
#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Without O_PATH the directory must be opened for reading, so here read permission is needed as
// well.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Deepest chain of parents looked at when checking where a link leads.
constexpr int kMaxDepth = 4096;

int openDirAt(int dirfd, const char* name, int extra) {
  int fd;
  do {
    fd = ::openat(dirfd, name, kDirFlags | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class RefusalError : public common::ErrorBase {
 public:
  explicit RefusalError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

common::Error refusal(std::string text) { return common::Error(std::make_shared<RefusalError>(std::move(text))); }

// Goes by the error's type, not its text, so the wording of a refusal can change freely.
bool isRefusal(const common::Error& err) { return err.as<RefusalError>() != nullptr; }

bool confinedJoin(const std::string& dir, const std::string& name, std::string* out) {
  if (name.empty() || name[0] == '/') return false;
  size_t from = 0;
  for (;;) {
    const size_t slash = name.find('/', from);
    // A doubled or trailing slash yields an empty element here: "a/" gives "a" and then "".
    std::string_view elem(name.data() + from, (slash == std::string::npos ? name.size() : slash) - from);
    if (!common::isNameElement(elem)) return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // The element rule already keeps the name inside; the prefix test states
  // the promise itself, whatever the directory looks like.
  const std::string root = lp::clean(dir);
  const std::string joined = lp::join({dir, name});
  // The closing slash keeps a sibling from passing as a child: for "/srv/x" the prefix is
  // "/srv/x/", which "/srv/xy" does not start with. A root of "." gets an empty prefix because the
  // joined path carries no "./".
  const std::string prefix = root == "/" ? "/" : root == "." ? "" : root + "/";
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) return false;
  // Every path starts with an empty prefix, so climbing out has to be tested for separately.
  if (prefix.empty() && (joined == ".." || joined.rfind("../", 0) == 0)) return false;
  *out = joined;
  return true;
}

common::Error mkdirAll(const std::string& path, mode_t mode) {
  auto st = common::statPath(path);
  if (st.ok()) {
    if (st.value.is_dir) return {};
    return common::sysError("mkdir", path, ENOTDIR);
  }
  const std::string parent = lp::dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (common::Error err = mkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another thread or process may have made the directory since the
  // lookup above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return common::sysError("mkdir", path, errno);
  return {};
}

LocalDir& LocalDir::operator=(LocalDir&& o) noexcept {
  if (this != &o) {
    if (owned_) ::close(fd_);
    fd_ = o.fd_;
    owned_ = o.owned_;
    // The source keeps its descriptor number but no longer closes it, so the descriptor is closed
    // once.
    o.owned_ = false;
  }
  return *this;
}

LocalDir::~LocalDir() {
  if (owned_) ::close(fd_);
}

common::Result<std::unique_ptr<LocalTarget>> LocalTarget::open(const std::string& dir, bool create) {
  const std::string path = dir.empty() ? "." : dir;
  if (create) {
    if (common::Error err = mkdirAll(path, 0755)) return {nullptr, err};
  }
  const int fd = openDirAt(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) {
    const int code = errno;
    return {nullptr, common::sysError("open", path, code)};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // errno is copied first, as close may overwrite it.
    const int code = errno;
    ::close(fd);
    return {nullptr, common::sysError("stat", path, code)};
  }
  return {std::unique_ptr<LocalTarget>(new LocalTarget(fd, dir, st.st_dev, st.st_ino)), {}};
}

std::unique_ptr<LocalTarget> LocalTarget::unopened(const std::string& dir) {
  return std::unique_ptr<LocalTarget>(new LocalTarget(-1, dir.empty() ? "." : dir, 0, 0));
}

LocalTarget::~LocalTarget() {
  if (fd_ >= 0) ::close(fd_);
}

// Compares fd, then each parent reached through "..", with the target's device and inode. For a
// target /t and a directory /t/a/b it checks b, a and t, and stops there as inside. A failed
// lookup or open, or a chain deeper than kMaxDepth, counts as outside. fd stays open and belongs
// to the caller.
bool LocalTarget::contains(int fd) const {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  int cur = -1;
  bool inside = false;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (st.st_dev == dev_ && st.st_ino == ino_) {
      inside = true;
      break;
    }
    const int up = openDirAt(cur < 0 ? fd : cur, "..", 0);
    if (up < 0) break;
    struct stat upSt{};
    const bool same = ::fstat(up, &upSt) == 0 && upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino;
    if (cur >= 0) ::close(cur);
    cur = up;
    if (same) break;  // the root of the file system: not inside
    st = upSt;
  }
  if (cur >= 0) ::close(cur);
  return inside;
}

common::Result<LocalDir> LocalTarget::openDir(const std::string& rel, bool create) const {
  // Starts on the target's own descriptor without owning it; for an empty rel this is what is
  // returned, so the result must not outlive the target.
  LocalDir cur(fd_, false);
  std::string shown = path_;
  size_t from = 0;
  while (from < rel.size()) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(from, slash - from);
    from = slash + 1;
    if (!common::isNameElement(name)) {
      return {{}, refusal("local path " + lp::join({path_, rel}) + " would leave " + path_)};
    }
    shown = lp::join({shown, name});
    int next = openDirAt(cur.fd(), name.c_str(), O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        const int code = errno;
        return {{}, common::sysError("mkdir", shown, code)};
      }
      // Opened again without following links, since after EEXIST the name may be a link that
      // someone else put there.
      next = openDirAt(cur.fd(), name.c_str(), O_NOFOLLOW);
    }
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      const int code = errno;
      struct stat ls{};
      if (::fstatat(cur.fd(), name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(ls.st_mode)) {
        return {{}, common::sysError("open", shown, code)};
      }
      // A link: followed only to a directory that is still inside.
      next = openDirAt(cur.fd(), name.c_str(), 0);
      if (next < 0) {
        const int code = errno;
        return {{}, common::sysError("open", shown, code)};
      }
      // The check is made on the descriptor that will be used, so changing the link afterwards
      // cannot redirect the walk.
      if (!contains(next)) {
        ::close(next);
        return {{}, refusal("local path " + shown + " is a link that leads out of " + path_)};
      }
    }
    if (next < 0) {
      const int code = errno;
      return {{}, common::sysError("open", shown, code)};
    }
    // The assignment closes the previous level's descriptor, unless it is the target's own.
    cur = LocalDir(next, true);
  }
  return {std::move(cur), {}};
}

}  // namespace tesk
