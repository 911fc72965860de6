#include "mount/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include "common/ascii.h"
#include "common/io.h"
#include "common/lexpath.h"
#include "common/shown.h"
#include "common/utf8.h"
#include "mount/errno_map.h"
#include "nimbra/nimbra.h"
#include "partial/downloader.h"

namespace mount {

namespace {

// A listing page: a large directory comes in pages of this many entries,
// one page in flight at a time.
constexpr int kPageEntries = 1000;
// The ranges of a copy fetched for writing, as get fetches them.
constexpr int64_t kFetchChunk = 10 * kMiB;
constexpr int64_t kParallelFetchFrom = 100 * kMiB;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t secondsOf(const nimbra::Time& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Attr attrOf(const nimbra::FileInfo& fi) { return Attr{fi.IsDir, fi.IsDir ? 0 : fi.Size, secondsOf(fi.time)}; }

std::string shown(const std::string& s) { return common::escapeShown(s); }

// A failed upload as close and fsync report it: no space where the service
// says so, else an I/O error.
int uploadErrno(const common::Error& err) {
  const int e = errnoOf(err);
  return e == ENOSPC || e == EACCES ? e : EIO;
}

// Writes at increasing offsets of a descriptor.
class FdWriter : public common::Writer {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  common::Error write(const char* buf, size_t n) override {
    if (int rc = common::writeAllAt(fd_, buf, n, at_)) return common::sysError("write", path_, rc);
    at_ += int64_t(n);
    return {};
  }

 private:
  int fd_;
  std::string path_;
  int64_t at_ = 0;
};

}  // namespace

bool validName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) return false;
  return common::validUTF8(name);
}

// A name a listing may give that the mount can show: the listing's own
// refusals (empty, ".", "..") and nothing that would name a path below or
// outside the directory.
static bool showableName(const std::string& name) {
  return !(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos);
}

MountFs::MountFs(nimbra::Nimbra& client, MountOptions opts, std::unique_ptr<Staging> staging)
    : client_(client),
      opts_(std::move(opts)),
      staging_(std::move(staging)),
      blocks_(opts_.cacheMem),
      meta_(opts_.dirCacheTime) {
  const int workers = std::max(1, opts_.workers);
  pool_ = std::make_unique<ReadAheadPool>(size_t(workers), [](std::function<void()>& job) {
    job();
    return true;
  });
  readCtx_.client = &client_;
  readCtx_.cache = &blocks_;
  readCtx_.pool = pool_.get();
  readCtx_.workers = workers;
  readCtx_.log = [this](const std::string& l) { log(l); };
}

MountFs::~MountFs() {
  pool_->close();
  pool_->join();
  // What was still open when the session ended. Ending a handle never
  // drops a changed copy: it stays staged for the next mount to send.
  for (Handle* h : handles_) delete h;
  for (DirHandle* d : dirs_) delete d;
}

void MountFs::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

void MountFs::note(const std::string& line) const {
  if (opts_.note) opts_.note(line);
}

void MountFs::debug(const std::string& line) const {
  if (opts_.debug) log(line);
}

std::string MountFs::remoteOf(const std::string& path) const {
  return common::lexpath::join({opts_.remoteRoot, path});
}

void MountFs::fillStat(const Attr& a, struct stat* st) const {
  *st = {};
  const mode_t w = opts_.readOnly ? 0 : 0200;
  st->st_mode = a.dir ? (S_IFDIR | 0555 | w) : (S_IFREG | 0444 | w);
  st->st_nlink = a.dir ? 2 : 1;
  st->st_size = a.size;
  st->st_blksize = kBlockSize;
  st->st_blocks = (a.size + 511) / 512;
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_mtim.tv_sec = a.mtime;
  st->st_ctim.tv_sec = a.mtime;
  st->st_atim.tv_sec = a.mtime;
}

std::shared_ptr<Node> MountFs::findNode(const std::string& path) {
  std::lock_guard<std::mutex> lk(nodesMu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end() || !it->second->ready || it->second->unlinked || it->second->broken) return nullptr;
  return it->second;
}

int MountFs::lookup(const std::string& path, Attr* out) {
  if (path == "/") {
    *out = Attr{true, 0, 0};
    return 0;
  }
  switch (meta_.lookup(path, out)) {
    case MetaCache::Known::Present:
      return 0;
    case MetaCache::Known::Absent:
      return -ENOENT;
    case MetaCache::Known::Unknown:
      break;
  }
  const std::string remote = remoteOf(path);
  auto info = client_.GetInfo(remote);
  if (info.err) {
    if (isNotFound(info.err)) {
      meta_.putAbsent(path);
      return -ENOENT;
    }
    log("stat " + shown(remote) + ": " + info.err.text());
    return -errnoOf(info.err);
  }
  *out = attrOf(info.value);
  meta_.putAttr(path, *out);
  return 0;
}

int MountFs::getattr(const std::string& path, struct stat* st) {
  if (auto n = findNode(path)) {
    struct stat fst{};
    if (::fstat(n->file->fd(), &fst) != 0) return -errno;
    fillStat(Attr{false, int64_t(fst.st_size), n->mtime}, st);
    return 0;
  }
  Attr a;
  if (int rc = lookup(path, &a)) return rc;
  fillStat(a, st);
  return 0;
}

// -- Directories.

int MountFs::opendir(const std::string& path, DirHandle** out) {
  Attr a;
  if (int rc = lookup(path, &a)) return rc;
  if (!a.dir) return -ENOTDIR;
  auto d = std::make_unique<DirHandle>();
  d->path = path;
  if (meta_.listing(path, &d->entries)) {
    d->fromCache = true;
    d->done = true;
  }
  *out = d.release();
  std::lock_guard<std::mutex> lk(handlesMu_);
  dirs_.insert(*out);
  return 0;
}

void MountFs::releasedir(DirHandle* d) {
  d->next.drop();
  {
    std::lock_guard<std::mutex> lk(handlesMu_);
    dirs_.erase(d);
  }
  delete d;
}

Handle* MountFs::track(Handle* h) {
  std::lock_guard<std::mutex> lk(handlesMu_);
  handles_.insert(h);
  return h;
}

DirPage MountFs::fetchPage(const std::string& path, const std::string& iter) {
  DirPage out;
  nimbra::ListObjectsConfig c;
  c.Path = remoteOf(path);
  c.Iter = iter;
  c.Limit = kPageEntries;
  auto page = client_.ListObjects(c);
  if (page.err) {
    log("list " + shown(c.Path) + ": " + page.err.text());
    out.rc = -errnoOf(page.err);
    return out;
  }
  int refused = 0;
  out.entries.reserve(page.value.entries.size());
  for (auto& fi : page.value.entries) {
    if (!showableName(fi.Name)) {
      ++refused;
      continue;
    }
    out.entries.emplace_back(std::move(fi.Name), attrOf(fi));
  }
  if (refused) {
    log("list " + shown(c.Path) + ": refused " + std::to_string(refused) + " unsafe entry name" +
        (refused == 1 ? "" : "s"));
  }
  // The iterator of the page just read: one that comes round again would
  // list the same pages for ever.
  if (!page.value.nextIter.empty() && page.value.nextIter == iter) {
    log("list " + shown(c.Path) + ": the service repeated the iterator " + shown(iter));
    page.value.nextIter.clear();
  }
  out.nextIter = std::move(page.value.nextIter);
  return out;
}

int MountFs::acceptPage(DirHandle& d, DirPage page) {
  if (page.rc) return page.rc;
  for (auto& e : page.entries) {
    meta_.putAttr(childPath(d.path, e.first), e.second);
    d.entries.push_back(std::move(e));
  }
  d.iter = std::move(page.nextIter);
  if (!d.iter.empty() && !d.iters.insert(d.iter).second) {
    log("list " + shown(remoteOf(d.path)) + ": the service gave the iterator " + shown(d.iter) + " twice");
    d.iter.clear();
  }
  if (!d.iter.empty()) {
    d.next = Later<DirPage>(ahead_, [this, path = d.path, iter = d.iter] { return fetchPage(path, iter); });
    return 0;
  }

  d.done = true;
  // A name the pages gave twice is shown once; files made here and not yet
  // sent are shown too.
  std::unordered_set<std::string> names;
  Listing unique;
  unique.reserve(d.entries.size());
  for (auto& e : d.entries) {
    if (names.insert(e.first).second) unique.push_back(std::move(e));
  }
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    for (const auto& [p, n] : nodes_) {
      const auto [dir, name] = splitPath(p);
      if (dir == d.path && n->ready && !n->unlinked && !n->broken && names.insert(name).second) {
        unique.emplace_back(name, Attr{false, 0, n->mtime});
      }
    }
  }
  d.entries = std::move(unique);
  meta_.putListing(d.path, d.entries);
  return 0;
}

int MountFs::readdir(DirHandle& d, int64_t offset,
                     const std::function<bool(const std::string&, const struct stat*, int64_t)>& fill) {
  std::lock_guard<std::mutex> lk(d.mu);
  struct stat st{};
  fillStat(Attr{true, 0, 0}, &st);
  // Entries with inode number 0 count as deleted for readdir(3); the kernel
  // numbers the others itself.
  st.st_ino = 1;
  if (offset < 1 && !fill(".", &st, 1)) return 0;
  if (offset < 2 && !fill("..", &st, 2)) return 0;
  size_t i = offset < 2 ? 0 : size_t(offset - 2);
  // Entries of the listing this call hands over. "." and ".." do not count:
  // after its first call the kernel asks for entries with their attributes
  // only when the call before brought some, so the first must carry a page.
  bool filled = false;
  for (;;) {
    // The next page was asked for when the one before it came; a page that
    // failed is asked for again by the kernel's next call. A call that has
    // entries hands them over before it waits for a page, so that the
    // program sees each page as it arrives.
    if (filled && i >= d.entries.size() && !d.done) return 0;
    while (i >= d.entries.size() && !d.done) {
      DirPage page = d.next.pending() ? d.next.take() : fetchPage(d.path, d.iter);
      if (int rc = acceptPage(d, std::move(page))) return rc;
    }
    if (i >= d.entries.size()) return 0;
    const auto& [name, a] = d.entries[i];
    fillStat(a, &st);
    if (auto n = findNode(childPath(d.path, name))) {
      struct stat fst{};
      if (::fstat(n->file->fd(), &fst) == 0) st.st_size = fst.st_size;
    }
    if (!fill(name, &st, int64_t(i) + 3)) return 0;
    filled = true;
    ++i;
  }
}

// -- Files.

int MountFs::fetchInto(Node& n, const std::string& remotePath, int64_t size) {
  auto info = client_.GetInfo(remotePath);
  if (info.err) return -errnoOf(info.err);
  if (info.value.IsDir) return -EISDIR;
  size = info.value.Size;
  if (size < 0) return -EIO;
  if (stagedBytes_.load() + size > opts_.cacheMaxSize) {
    log("open " + shown(remotePath) + ": a copy of " + std::to_string(size) +
        " bytes would pass the cache limit (--cache-max-size " + std::to_string(opts_.cacheMaxSize) +
        ", " + std::to_string(stagedBytes_.load()) + " bytes staged)");
    return -EFBIG;
  }
  if (size == 0) return 0;
  const Version v{size, secondsOf(info.value.time), common::asciiLower(info.value.MD5)};
  FdWriter writer(n.file->fd(), n.file->dataPath());
  std::atomic<bool> changed{false};
  auto fetch = [&](int64_t start, int64_t end, std::string* bytes) -> common::Error {
    const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
    nimbra::GetRequestConfig c;
    c.Path = remotePath;
    c.headers = nimbra::Headers{{"Range", range}};
    auto r = client_.GetRequest(c);
    if (r.err) return r.err;
    nimbra::Response& resp = *r.value;
    if (!answerMatches(resp, start, end, v)) {
      resp.body->close();
      changed = true;
      return common::newError("the object changed on the service while it was copied");
    }
    bytes->clear();
    common::LimitedReader limited(resp.body.get(), end - start + 1);
    auto all = common::readAll(limited);
    resp.body->close();
    if (all.err) return all.err;
    if (int64_t(all.value.size()) != end - start + 1) return common::newError("short range answer");
    *bytes = std::move(all.value);
    return {};
  };
  auto d = partial::NewMultiPartialDownloader(n.file->dataPath(), size, kFetchChunk, &writer,
                                              size >= kParallelFetchFrom ? std::max(1, opts_.workers) : 1, fetch);
  d->SetLocalSize(0);
  d->SetPermanent([&](const common::Error& e) { return changed.load() || !transientFailure(e); });
  if (common::Error err = d->Download()) {
    log("open " + shown(remotePath) + ": copy for writing failed: " + err.text());
    return -EIO;
  }
  stagedBytes_ += size;
  return 0;
}

int MountFs::markDirty(Node& n) {
  n.mtime = nowSeconds();
  if (n.dirty || n.unlinked) return 0;
  if (common::Error err = n.file->record(remoteOf(n.path))) {
    log("stage " + shown(n.path) + ": " + err.text());
    return -EIO;
  }
  n.dirty = true;
  return 0;
}

int MountFs::stageNode(const std::string& path, bool truncate, bool fresh, std::shared_ptr<Node>* out,
                       bool mustBeNew) {
  // A node's lock is taken before the nodes' lock, never while holding it:
  // the node that may be needed is made and locked first, so that once it
  // is seen a second opener waits for the copy.
  auto made = std::make_shared<Node>();
  made->path = path;
  made->opens = 1;
  made->mtime = nowSeconds();
  std::unique_lock<std::mutex> nlk(made->mu);
  std::shared_ptr<Node> n;
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    auto it = nodes_.find(path);
    if (it != nodes_.end() && !it->second->broken && !it->second->unlinked) {
      n = it->second;
      ++n->opens;
    } else {
      n = made;
      nodes_[path] = n;
    }
  }
  if (n == made) {
    auto fail = [&](int rc) {
      n->broken = true;
      {
        std::lock_guard<std::mutex> lk(nodesMu_);
        auto it = nodes_.find(path);
        if (it != nodes_.end() && it->second == n) nodes_.erase(it);
      }
      return rc;
    };
    auto f = staging_->create();
    if (f.err) {
      log("stage " + shown(path) + ": " + f.err.text());
      return fail(-errnoOf(f.err));
    }
    n->file = std::move(f.value);
    if (!fresh && !truncate) {
      if (int rc = fetchInto(*n, remoteOf(path), 0)) return fail(rc);
    }
    if (fresh || truncate) {
      if (int rc = markDirty(*n)) return fail(rc);
    }
    if (mustBeNew) {
      // Set before any other thread can send the node.
      n->mustBeNew = true;
      n->nameState = Later<NameState>(ahead_, [this, remote = remoteOf(path)] { return nameStateOf(remote); });
    }
    n->ready = true;
    *out = n;
    return 0;
  }
  nlk.unlock();  // the node made is not needed
  nlk = std::unique_lock<std::mutex>(n->mu);
  if (n->broken) {
    std::lock_guard<std::mutex> lk(nodesMu_);
    --n->opens;
    return -EIO;
  }
  if (truncate) {
    if (::ftruncate(n->file->fd(), 0) != 0) return -errno;
    if (int rc = markDirty(*n)) return rc;
  }
  *out = n;
  return 0;
}

int MountFs::open(const std::string& path, int flags, Handle** out) {
  const int acc = flags & O_ACCMODE;
  const bool writable = acc == O_WRONLY || acc == O_RDWR;
  if (writable || (flags & O_TRUNC)) {
    if (opts_.readOnly) return -EROFS;
    std::shared_ptr<Node> n;
    if (int rc = stageNode(path, (flags & O_TRUNC) != 0, false, &n)) return rc;
    *out = track(new Handle{n, nullptr, (flags & O_APPEND) != 0, writable});
    return 0;
  }
  if (auto n = findNode(path)) {
    std::lock_guard<std::mutex> lk(nodesMu_);
    ++n->opens;
    *out = track(new Handle{n, nullptr, false, false});
    return 0;
  }
  // The version read is the one the service has now, not a cached one.
  const std::string remote = remoteOf(path);
  auto info = client_.GetInfo(remote);
  if (info.err) {
    if (isNotFound(info.err)) meta_.putAbsent(path);
    return -errnoOf(info.err);
  }
  if (info.value.IsDir) return -EISDIR;
  if (info.value.Size < 0) return -EIO;
  meta_.putAttr(path, attrOf(info.value));
  const Version v{info.value.Size, secondsOf(info.value.time), common::asciiLower(info.value.MD5)};
  *out = track(new Handle{nullptr, std::make_shared<RemoteFile>(readCtx_, remote, v), false, false});
  return 0;
}

int MountFs::create(const std::string& path, int flags, Handle** out) {
  if (opts_.readOnly) return -EROFS;
  const auto [dir, name] = splitPath(path);
  if (!validName(name)) return -EINVAL;
  std::shared_ptr<Node> n;
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  bool checkOnTheSide = false;
  if (!(flags & O_TRUNC) && !findNode(path)) {
    // The kernel asks to create what the cache says is absent; before an
    // append or an exclusive create goes on that, the service is asked, so
    // that a file another client made meanwhile is neither replaced nor
    // truncated (a create with O_TRUNC replaces it anyway). An exclusive
    // create (a copy of many files) has its answer on the side, while the
    // file is written: the first upload waits for it, and fails with EEXIST
    // when the name is taken.
    Attr known;
    checkOnTheSide = (flags & O_EXCL) && meta_.lookup(path, &known) == MetaCache::Known::Absent;
    if (!checkOnTheSide) {
      auto info = client_.GetInfo(remoteOf(path));
      if (!info.err) {
        if (flags & O_EXCL) return -EEXIST;
        if (info.value.IsDir) return -EISDIR;
        meta_.putAttr(path, attrOf(info.value));
        if (int rc = stageNode(path, false, false, &n)) return rc;
        *out = track(new Handle{n, nullptr, (flags & O_APPEND) != 0, writable});
        return 0;
      }
      if (!isNotFound(info.err)) return -errnoOf(info.err);
    }
  }
  if (int rc = stageNode(path, true, true, &n, checkOnTheSide)) return rc;
  meta_.added(path, Attr{false, 0, n->mtime});
  *out = track(new Handle{n, nullptr, (flags & O_APPEND) != 0, writable});
  return 0;
}

int MountFs::read(Handle& h, char* buf, size_t size, int64_t off) {
  if (h.remote) return h.remote->read(buf, size, off);
  const ssize_t got = ::pread(h.node->file->fd(), buf, size, off);
  return got < 0 ? -errno : int(got);
}

int MountFs::write(Handle& h, const char* buf, size_t size, int64_t off) {
  if (!h.node || !h.writable) return -EBADF;
  Node& n = *h.node;
  std::lock_guard<std::mutex> lk(n.mu);
  if (n.nameTaken) return -EEXIST;
  if (h.append) {
    struct stat st{};
    if (::fstat(n.file->fd(), &st) != 0) return -errno;
    off = st.st_size;
  }
  if (int rc = markDirty(n)) return rc;
  if (int rc = common::writeAllAt(n.file->fd(), buf, size, off)) return -rc;
  return int(size);
}

NameState MountFs::nameStateOf(const std::string& remotePath) {
  auto info = client_.GetInfo(remotePath);
  if (!info.err) return NameState::Taken;
  if (isNotFound(info.err)) return NameState::Free;
  log("stat " + shown(remotePath) + ": " + info.err.text());
  return NameState::Unknown;
}

int MountFs::uploadLocked(Node& n) {
  if (n.nameTaken) return -EEXIST;
  if (!n.dirty || n.unlinked) return 0;
  const std::string remote = remoteOf(n.path);
  if (n.mustBeNew) {
    const NameState state = n.nameState.pending() ? n.nameState.take() : nameStateOf(remote);
    if (state == NameState::Unknown) return -EIO;  // asked again by the next upload
    if (state == NameState::Taken) {
      log("create " + shown(remote) + ": the service holds a file of that name made meanwhile; the new file " +
          "was not sent");
      n.nameTaken = true;
      n.dirty = false;
      n.file->forgetRecord();
      {
        std::lock_guard<std::mutex> lk(nodesMu_);
        if (auto it = nodes_.find(n.path); it != nodes_.end() && it->second.get() == &n) nodes_.erase(it);
      }
      meta_.forget(n.path);
      return -EEXIST;
    }
    n.mustBeNew = false;
  }
  auto f = common::File::open(n.file->dataPath(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.err) return -errnoOf(f.err);
  auto st = f.value->stat();
  if (st.err) return -errnoOf(st.err);
  common::Error err = opts_.upload(*f.value, st.value.size, remote);
  if (err) {
    log("upload " + shown(remote) + " failed: " + err.text() + "; the staged copy stays at " +
        n.file->dataPath());
    return -uploadErrno(err);
  }
  n.dirty = false;
  n.file->forgetRecord();
  meta_.added(n.path, Attr{false, st.value.size, nowSeconds()});
  return 0;
}

int MountFs::flush(Handle& h) {
  if (!h.node || !h.writable) return 0;
  std::lock_guard<std::mutex> lk(h.node->mu);
  return uploadLocked(*h.node);
}

void MountFs::dropNodeIfIdle(const std::shared_ptr<Node>& n) {
  std::lock_guard<std::mutex> lk(nodesMu_);
  if (n->opens > 0 || (n->dirty && !n->unlinked)) return;
  auto it = nodes_.find(n->path);
  if (it != nodes_.end() && it->second == n) nodes_.erase(it);
}

int MountFs::release(Handle* h) {
  {
    std::lock_guard<std::mutex> lk(handlesMu_);
    handles_.erase(h);
  }
  std::unique_ptr<Handle> owned(h);
  if (!h->node) return 0;
  std::shared_ptr<Node> n = h->node;
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    --n->opens;
  }
  // A copy that failed to go stays staged (and shown) for a later close,
  // the unmount or the next mount; one the service holds goes.
  dropNodeIfIdle(n);
  return 0;
}

int MountFs::truncate(const std::string& path, int64_t size, Handle* h) {
  if (opts_.readOnly) return -EROFS;
  if (size < 0) return -EINVAL;
  if (h && h->node) {
    std::lock_guard<std::mutex> lk(h->node->mu);
    if (h->node->nameTaken) return -EEXIST;  // its copy is dropped
    if (::ftruncate(h->node->file->fd(), size) != 0) return -errno;
    return markDirty(*h->node);
  }
  std::shared_ptr<Node> n;
  if (int rc = stageNode(path, size == 0, false, &n)) return rc;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lk(n->mu);
    if (::ftruncate(n->file->fd(), size) != 0) rc = -errno;
    if (rc == 0) rc = markDirty(*n);
    // Nothing else has it open: no close will send it, so it goes now.
    bool alone = false;
    {
      std::lock_guard<std::mutex> nl(nodesMu_);
      alone = n->opens == 1;
    }
    if (rc == 0 && alone) rc = uploadLocked(*n);
  }
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    --n->opens;
  }
  dropNodeIfIdle(n);
  return rc;
}

// -- Names.

int MountFs::mkdir(const std::string& path) {
  if (opts_.readOnly) return -EROFS;
  if (!validName(splitPath(path).second)) return -EINVAL;
  Attr a;
  if (lookup(path, &a) == 0) return -EEXIST;
  const std::string remote = remoteOf(path);
  if (common::Error err = client_.Mkdir(remote)) {
    log("mkdir " + shown(remote) + ": " + err.text());
    return -errnoOf(err);
  }
  meta_.madeDir(path, nowSeconds());
  return 0;
}

int MountFs::unlink(const std::string& path) {
  if (opts_.readOnly) return -EROFS;
  std::shared_ptr<Node> staged;
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    if (auto it = nodes_.find(path); it != nodes_.end()) {
      staged = it->second;
      nodes_.erase(it);
    }
  }
  if (staged) {
    std::lock_guard<std::mutex> lk(staged->mu);
    staged->unlinked = true;
    staged->dirty = false;
    if (staged->file) staged->file->forgetRecord();
  }
  Attr a;
  const int known = lookup(path, &a);
  if (known == 0 && a.dir) return -EISDIR;
  const std::string remote = remoteOf(path);
  nimbra::DeleteObjectConfig c;
  c.Path = remote;
  common::Error err = client_.Delete(c);
  // A file made here and never sent is gone once its copy is.
  if (err && !(staged && isNotFound(err))) {
    if (!isNotFound(err)) log("unlink " + shown(remote) + ": " + err.text());
    return -errnoOf(err);
  }
  meta_.removed(path);
  return 0;
}

int MountFs::rmdir(const std::string& path) {
  if (opts_.readOnly) return -EROFS;
  if (path == "/") return -EBUSY;
  Attr a;
  if (int rc = lookup(path, &a)) return rc;
  if (!a.dir) return -ENOTDIR;
  const std::string remote = remoteOf(path);
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    for (const auto& [p, n] : nodes_) {
      if (splitPath(p).first == path && !n->unlinked) return -ENOTEMPTY;
    }
  }
  nimbra::ListObjectsConfig lc;
  lc.Path = remote;
  lc.Limit = 1;
  auto page = client_.ListObjects(lc);
  if (page.err) return -errnoOf(page.err);
  if (!page.value.entries.empty()) return -ENOTEMPTY;
  nimbra::DeleteObjectConfig c;
  c.Path = remote;
  c.Folder = true;
  if (common::Error err = client_.Delete(c)) {
    const int e = errnoOf(err);
    if (e != ENOENT) log("rmdir " + shown(remote) + ": " + err.text());
    return e == EEXIST ? -ENOTEMPTY : -e;
  }
  meta_.removed(path);
  return 0;
}

int MountFs::rename(const std::string& from, const std::string& to, unsigned flags) {
  if (opts_.readOnly) return -EROFS;
  constexpr unsigned kNoReplace = 1, kExchange = 2;  // RENAME_NOREPLACE, RENAME_EXCHANGE
  if (flags & kExchange) return -EINVAL;
  if (!validName(splitPath(to).second)) return -EINVAL;
  if (from == to) return 0;
  std::shared_ptr<Node> staged = findNode(from);
  Attr a{false, 0, nowSeconds()};
  if (!staged) {
    if (int rc = lookup(from, &a)) return rc;
    // The service moves files only; mv copies a directory and removes it.
    if (a.dir) return -EXDEV;
  }
  Attr target;
  if (lookup(to, &target) == 0) {
    if (target.dir) return -EISDIR;
    if (flags & kNoReplace) return -EEXIST;
  }
  std::unique_lock<std::mutex> nlk;
  if (staged) {
    nlk = std::unique_lock<std::mutex>(staged->mu);
    // The service moves what it holds: the changes go first.
    if (int rc = uploadLocked(*staged)) return rc;
    struct stat st{};
    if (::fstat(staged->file->fd(), &st) == 0) a.size = st.st_size;
  }
  nimbra::MoveObjectConfig c;
  c.SrcPath = remoteOf(from);
  c.DestPath = remoteOf(to);
  if (common::Error err = client_.Move(c)) {
    log("rename " + shown(c.SrcPath) + " to " + shown(c.DestPath) + ": " + err.text());
    return -errnoOf(err);
  }
  if (staged) {
    std::lock_guard<std::mutex> lk(nodesMu_);
    if (auto it = nodes_.find(from); it != nodes_.end() && it->second == staged) nodes_.erase(it);
    if (auto it = nodes_.find(to); it != nodes_.end()) {
      // Open copies of the file replaced are not sent over the moved one.
      it->second->unlinked = true;
      nodes_.erase(it);
    }
    staged->path = to;
    nodes_[to] = staged;
  }
  meta_.removed(from);
  meta_.added(to, a);
  return 0;
}

int MountFs::statfs(struct statvfs* st) {
  int64_t used = 0;
  {
    std::lock_guard<std::mutex> lk(usageMu_);
    const auto now = std::chrono::steady_clock::now();
    if (usage_ < 0 || now - usageAt_ >= opts_.dirCacheTime) {
      auto u = client_.Usage();
      if (u.err) {
        log("usage: " + u.err.text());
        if (usage_ < 0) return -errnoOf(u.err);
      } else {
        usage_ = u.value;
        usageAt_ = now;
      }
    }
    used = usage_;
  }
  // The service sets no limit the client can see: the free space shown is
  // a petabyte beyond what is used.
  constexpr uint64_t kUnit = 4096, kFree = (uint64_t(1) << 50) / kUnit;
  *st = {};
  st->f_bsize = kUnit;
  st->f_frsize = kUnit;
  const uint64_t usedBlocks = (uint64_t(used) + kUnit - 1) / kUnit;
  st->f_blocks = usedBlocks + kFree;
  st->f_bfree = kFree;
  st->f_bavail = kFree;
  st->f_namemax = 255;
  return 0;
}

// -- Staged files at the start and the end.

int MountFs::recover() {
  auto left = staging_->leftovers();
  if (left.empty()) return 0;
  note("mount: sending " + std::to_string(left.size()) + " staged file" + (left.size() == 1 ? "" : "s") +
      " left by an earlier mount in " + staging_->dir());
  int failed = 0;
  for (auto& l : left) {
    auto f = common::File::open(l.file->dataPath(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    common::Error err = f.err;
    if (!err) {
      auto st = f.value->stat();
      err = st.err ? st.err : opts_.upload(*f.value, st.value.size, l.remotePath);
    }
    if (err) {
      log("upload " + shown(l.remotePath) + " failed: " + err.text() + "; the staged copy stays at " +
          l.file->dataPath());
      l.file->keep();
      ++failed;
      continue;
    }
    note("mount: sent " + shown(l.remotePath));
  }
  return failed;
}

int MountFs::pending() {
  std::lock_guard<std::mutex> lk(nodesMu_);
  int count = 0;
  for (const auto& [p, n] : nodes_) {
    if (n->dirty && !n->unlinked) ++count;
  }
  return count;
}

int MountFs::drain(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Node>> dirty;
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    for (const auto& [p, n] : nodes_) {
      if (!n->broken) dirty.push_back(n);
    }
  }
  int left = 0;
  for (auto& n : dirty) {
    // One being sent by a close holds the lock until it is done.
    std::unique_lock<std::mutex> lk(n->mu, std::try_to_lock);
    while (!lk.owns_lock() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lk.try_lock();
    }
    if (!lk.owns_lock() || !n->ready) {
      if (n->dirty && !n->unlinked) ++left;
      continue;
    }
    if (uploadLocked(*n) != 0) ++left;
  }
  return left;
}

}  // namespace mount
