// The file system a mount serves, one method per operation: each returns 0
// (or a count) or a negated errno, the way the kernel wants it. Paths are
// the mount's own ("/" is the remote directory mounted).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mount/block_cache.h"
#include "mount/ahead.h"
#include "mount/meta_cache.h"
#include "mount/options.h"
#include "mount/remote_file.h"
#include "mount/staging.h"

namespace nimbra {
class Nimbra;
}  // namespace nimbra

namespace mount {

enum class NameState { Free, Taken, Unknown };

// A file open for writing (or read while it is): its staged copy, shared by
// every handle of the same path.
// mu guards the copy and its upload; the flags are read without it (a
// listing, getattr) and so are atomic. path changes only under both mu and
// the nodes' lock.
struct Node {
  std::mutex mu;
  std::string path;  // the mount's
  std::unique_ptr<StagedFile> file;  // set before ready
  std::atomic<bool> ready{false};     // the copy is made: file may be used
  std::atomic<bool> dirty{false};     // changed since the service last took it
  std::atomic<bool> unlinked{false};  // removed meanwhile: never sent
  std::atomic<bool> broken{false};    // the copy could not be made
  int opens = 0;                      // under the nodes' lock
  std::atomic<int64_t> mtime{0};
  // Made by an exclusive create: the service must not hold the name when
  // the file is first sent. The answer is asked for on the side (under mu).
  bool mustBeNew = false;
  Later<NameState> nameState;
  // It was: the copy is dropped, and every later call of its handles fails.
  std::atomic<bool> nameTaken{false};
  // A copy with changes the service lacks outlives the mount, for the next
  // one to send.
  ~Node() {
    if (file && dirty && !unlinked) file->keep();
  }
};

struct Handle {
  std::shared_ptr<Node> node;          // staged
  std::shared_ptr<RemoteFile> remote;  // read from the service
  bool append = false;
  bool writable = false;
};

// One page of a directory: its entries that may be shown, and where the
// listing goes on (empty after the last page).
struct DirPage {
  int rc = 0;  // 0, or -errno when the page could not be had
  Listing entries;
  std::string nextIter;
};

// One directory read: the entries so far and where the listing goes on.
struct DirHandle {
  std::string path;
  Listing entries;
  std::string iter;
  std::set<std::string> iters;  // those the pages gave: one coming round again lists them for ever
  bool done = false;
  bool fromCache = false;
  Later<DirPage> next;  // the page at iter, asked for ahead
  std::mutex mu;
};

class MountFs {
 public:
  MountFs(nimbra::Nimbra& client, MountOptions opts, std::unique_ptr<Staging> staging);
  ~MountFs();

  // Sends what an earlier mount of the same cache directory left staged;
  // the number left because it failed again.
  int recover();

  int getattr(const std::string& path, struct stat* st);
  int opendir(const std::string& path, DirHandle** out);
  // Calls fill(name, stat, next offset) from offset on until it returns
  // false (the kernel's buffer is full) or the entries end.
  int readdir(DirHandle& d, int64_t offset,
              const std::function<bool(const std::string&, const struct stat*, int64_t)>& fill);
  void releasedir(DirHandle* d);

  int open(const std::string& path, int flags, Handle** out);
  int create(const std::string& path, int flags, Handle** out);
  int read(Handle& h, char* buf, size_t size, int64_t off);
  int write(Handle& h, const char* buf, size_t size, int64_t off);
  int flush(Handle& h);
  int release(Handle* h);
  int truncate(const std::string& path, int64_t size, Handle* h);

  int mkdir(const std::string& path);
  int unlink(const std::string& path);
  int rmdir(const std::string& path);
  int rename(const std::string& from, const std::string& to, unsigned flags);
  int statfs(struct statvfs* st);

  // Sends every changed staged file not being sent, waiting at most until
  // deadline; the number still changed after.
  int drain(std::chrono::steady_clock::time_point deadline);
  // Staged files still to send.
  int pending();

  void debug(const std::string& line) const;
  bool debugging() const { return opts_.debug; }
  const MountOptions& options() const { return opts_; }

 private:
  std::string remoteOf(const std::string& path) const;
  void log(const std::string& line) const;
  void note(const std::string& line) const;
  void fillStat(const Attr& a, struct stat* st) const;
  // The attributes of path: cached, or asked of the service.
  int lookup(const std::string& path, Attr* out);
  std::shared_ptr<Node> findNode(const std::string& path);
  // The staged node of path for writing: shared, or made (empty when
  // truncate or fresh, else a copy of the remote file; a made one that
  // mustBeNew asks on the side whether the name is free).
  int stageNode(const std::string& path, bool truncate, bool fresh, std::shared_ptr<Node>* out,
                bool mustBeNew = false);
  int fetchInto(Node& n, const std::string& remotePath, int64_t size);
  // Whether the service holds remotePath (Unknown when it could not say).
  NameState nameStateOf(const std::string& remotePath);
  // Sends a changed node (its lock held); 0 or -errno.
  int uploadLocked(Node& n);
  int markDirty(Node& n);
  void dropNodeIfIdle(const std::shared_ptr<Node>& n);
  // The page of the directory at iter, with the names that may be shown.
  DirPage fetchPage(const std::string& path, const std::string& iter);
  // Adds a page to what d has read, and asks for the next one ahead.
  int acceptPage(DirHandle& d, DirPage page);
  Handle* track(Handle* h);

  nimbra::Nimbra& client_;
  MountOptions opts_;
  std::unique_ptr<Staging> staging_;
  BlockCache blocks_;
  MetaCache meta_;
  std::unique_ptr<ReadAheadPool> pool_;
  ReadContext readCtx_;

  std::mutex nodesMu_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::atomic<int64_t> stagedBytes_{0};

  // Handles the kernel has not released (yet).
  std::mutex handlesMu_;
  std::set<Handle*> handles_;
  std::set<DirHandle*> dirs_;

  std::mutex usageMu_;
  std::chrono::steady_clock::time_point usageAt_{};
  int64_t usage_ = -1;

  // Last, so that it ends first: its jobs use the members above.
  Ahead ahead_{2};
};

// A name the service can hold and the mount can show: not empty, "." or
// "..", valid UTF-8, without NUL or "/".
bool validName(const std::string& name);

}  // namespace mount
