// The kernel's side: libfuse's operation table over MountFs, the mount
// itself, and the stop on a signal.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/shown.h"
#include "mount/errno_map.h"
#include "mount/fs.h"
#include "mount/fuse_library.h"
#include "mount/mount.h"
#include "nimbra/nimbra.h"



namespace mount {

namespace {

// Ends the process once a stop has taken longer than its limit: an upload
// or a read the service never answers must not keep it for ever. What is
// staged stays on disk, for the next mount to send.
class StopGuard {
 public:
  explicit StopGuard(std::function<void()> late) : late_(std::move(late)) {}
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;
  ~StopGuard() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The clock starts at the first call; later ones change nothing.
  void start(std::chrono::steady_clock::duration limit) {
    std::lock_guard<std::mutex> lk(mu_);
    if (started_) return;
    started_ = true;
    const auto until = std::chrono::steady_clock::now() + limit;
    thread_ = std::thread([this, until] {
      std::unique_lock<std::mutex> lk(mu_);
      if (cv_.wait_until(lk, until, [this] { return done_; })) return;
      late_();
      std::_Exit(255);
    });
  }

 private:
  std::function<void()> late_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool done_ = false;
  std::thread thread_;
};

MountFs& fsOf() { return *static_cast<MountFs*>(fuse_get_context()->private_data); }

void trace(MountFs& fs, const char* op, const char* path, const std::string& more = "") {
  if (fs.debugging()) fs.debug(std::string("fuse: ") + op + " " + common::escapeShown(path ? path : "") + more);
}

Handle* handleOf(fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Attributes are the mount's own to cache (for the directory cache time);
  // the kernel asks again after a second, and never keeps an absence.
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->use_ino = 0;
  conn->want |= FUSE_CAP_ASYNC_READ;
  conn->max_write = 1024 * 1024;
  // More reads in flight at once than the kernel's default of 12, so that
  // its read-ahead keeps the block fetches busy.
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "getattr", path);
  (void)fi;
  return fs.getattr(path, st);
}

int opOpendir(const char* path, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "opendir", path);
  DirHandle* d = nullptr;
  if (int rc = fs.opendir(path, &d)) return rc;
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags flags) {
  MountFs& fs = fsOf();
  trace(fs, "readdir", path, " at " + std::to_string(offset));
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  const auto plus = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0);
  return fs.readdir(*d, offset, [&](const std::string& name, const struct stat* st, int64_t next) {
    return filler(buf, name.c_str(), st, off_t(next), plus) == 0;
  });
}

int opReleasedir(const char* path, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "releasedir", path);
  fs.releasedir(reinterpret_cast<DirHandle*>(fi->fh));
  return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "open", path);
  Handle* h = nullptr;
  if (int rc = fs.open(path, fi->flags, &h)) return rc;
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

int opCreate(const char* path, mode_t, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "create", path);
  Handle* h = nullptr;
  if (int rc = fs.create(path, fi->flags, &h)) return rc;
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

int opRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "read", path, " " + std::to_string(size) + " at " + std::to_string(off));
  return fs.read(*handleOf(fi), buf, size, off);
}

int opWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "write", path, " " + std::to_string(size) + " at " + std::to_string(off));
  return fs.write(*handleOf(fi), buf, size, off);
}

int opFlush(const char* path, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "flush", path);
  return fs.flush(*handleOf(fi));
}

int opFsync(const char* path, int, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "fsync", path);
  return fs.flush(*handleOf(fi));
}

int opRelease(const char* path, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "release", path);
  return fs.release(handleOf(fi));
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  MountFs& fs = fsOf();
  trace(fs, "truncate", path, " to " + std::to_string(size));
  return fs.truncate(path, size, handleOf(fi));
}

int opMkdir(const char* path, mode_t) {
  MountFs& fs = fsOf();
  trace(fs, "mkdir", path);
  return fs.mkdir(path);
}

int opUnlink(const char* path) {
  MountFs& fs = fsOf();
  trace(fs, "unlink", path);
  return fs.unlink(path);
}

int opRmdir(const char* path) {
  MountFs& fs = fsOf();
  trace(fs, "rmdir", path);
  return fs.rmdir(path);
}

int opRename(const char* from, const char* to, unsigned flags) {
  MountFs& fs = fsOf();
  trace(fs, "rename", from, " to " + common::escapeShown(to));
  return fs.rename(from, to, flags);
}

int opStatfs(const char* path, struct statvfs* st) {
  MountFs& fs = fsOf();
  trace(fs, "statfs", path);
  return fs.statfs(st);
}

// What the service cannot keep: permissions, owners, links, special files.
int opChmod(const char* path, mode_t, fuse_file_info*) {
  trace(fsOf(), "chmod", path);
  return -EPERM;
}
int opChown(const char* path, uid_t, gid_t, fuse_file_info*) {
  trace(fsOf(), "chown", path);
  return -EPERM;
}
int opSymlink(const char*, const char* path) {
  trace(fsOf(), "symlink", path);
  return -EPERM;
}
int opLink(const char*, const char* path) {
  trace(fsOf(), "link", path);
  return -EPERM;
}
int opMknod(const char* path, mode_t, dev_t) {
  trace(fsOf(), "mknod", path);
  return -EPERM;
}
// Times are the service's: a change is accepted and has no effect.
int opUtimens(const char* path, const struct timespec*, fuse_file_info*) {
  MountFs& fs = fsOf();
  trace(fs, "utimens", path);
  return fs.options().readOnly ? -EROFS : 0;
}

fuse_operations makeOps() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.truncate = opTruncate;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.statfs = opStatfs;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.symlink = opSymlink;
  ops.link = opLink;
  ops.mknod = opMknod;
  ops.utimens = opUtimens;
  return ops;
}

// The write end of the pipe the signal handler wakes the stopper through.
int gSignalPipe = -1;

void onSignal(int) {
  const char c = 1;
  const int saved = errno;
  (void)!::write(gSignalPipe, &c, 1);
  errno = saved;
}

}  // namespace

MountResult runMount(nimbra::Nimbra& client, const MountOptions& opts) {
  MountResult out;
  auto say = [&](const std::string& line) {
    if (opts.log) opts.log(line);
  };
  auto note = [&](const std::string& line) {
    if (opts.note) opts.note(line);
  };
  out.err = loadFuse();
  if (out.err) return out;
  struct stat st{};
  if (::stat(opts.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.err = common::newError("mount: " + opts.mountPoint + ": not a directory");
    return out;
  }
  if (opts.remoteRoot != "/") {
    auto info = client.GetInfo(opts.remoteRoot);
    if (info.err) {
      out.err = isNotFound(info.err)
                    ? common::newError("mount: " + common::escapeShown(opts.remoteRoot) + ": no such directory")
                    : common::wrapError("mount: " + common::escapeShown(opts.remoteRoot), info.err);
      return out;
    }
    if (!info.value.IsDir) {
      out.err = common::newError("mount: " + common::escapeShown(opts.remoteRoot) + ": not a directory");
      return out;
    }
  }
  auto staging = Staging::open(opts.cacheDir, opts.bucket);
  if (staging.err) {
    out.err = common::wrapError("mount", staging.err);
    return out;
  }
  // A stop (a signal, or an unmount) ends within the drain limit and a
  // margin for the unmount, whatever the service does meanwhile. Made
  // before the file system, so that it also bounds the file system's end.
  StopGuard guard([&] { say("mount: a request did not finish; ending without it"); });
  const auto stopLimit = opts.drainLimit + std::chrono::seconds(30);
  MountFs fs(client, opts, std::move(staging.value));
  // What an earlier mount left goes before anything new is written.
  fs.recover();

  std::string o = "fsname=tesk,subtype=tesk,auto_unmount";
  if (opts.allowOther) o += ",allow_other";
  if (opts.readOnly) o += ",ro";
  std::vector<std::string> argStore = {"tesk", "-o", o};
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  const fuse_operations ops = makeOps();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &fs);
  fuse_opt_free_args(&args);
  if (!f) {
    out.err = common::newError("mount: the FUSE session could not be set up");
    return out;
  }
  if (fuse_mount(f, opts.mountPoint.c_str()) != 0) {
    fuse_destroy(f);
    out.err = common::newError("mount: cannot mount at " + opts.mountPoint + " (is /dev/fuse usable?)");
    return out;
  }

  // SIGINT and SIGTERM wake the stopper, which sends what is pending and
  // then lets go of the mount point; the loop below ends with that.
  int sigPipe[2], quitPipe[2];
  if (::pipe2(sigPipe, O_CLOEXEC) != 0 || ::pipe2(quitPipe, O_CLOEXEC) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    out.err = common::sysError("pipe", "", errno);
    return out;
  }
  gSignalPipe = sigPipe[1];
  struct sigaction sa{}, oldInt{}, oldTerm{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  std::atomic<bool> signalled{false};
  const pthread_t mainThread = ::pthread_self();
  std::thread stopper([&] {
    pollfd p[2] = {{sigPipe[0], POLLIN, 0}, {quitPipe[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(p[0].revents & POLLIN)) return;
    signalled = true;
    guard.start(stopLimit);
    const int n = fs.pending();
    note("mount: stopping" + (n ? ": sending " + std::to_string(n) + " changed file" + (n == 1 ? "" : "s") : ""));
    fs.drain(std::chrono::steady_clock::now() + opts.drainLimit);
    // The loop is told to end, and woken (its wait ends at a signal); the
    // unmount after it is a lazy one, so a file still held open does not
    // keep the mount point.
    fuse_session_exit(fuse_get_session(f));
    ::pthread_kill(mainThread, SIGTERM);
    // The loop ends once the kernel lets go; a request that never returns
    // must not keep the process alive for ever (staged files stay).
    pollfd q = {quitPipe[0], POLLIN, 0};
    if (::poll(&q, 1, 30000) == 0) {
      say("mount: a request did not finish; ending without it");
      std::_Exit(255);
    }
  });

  note("mount: " + common::escapeShown(opts.remoteRoot) + " mounted at " + opts.mountPoint);
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 64);
  fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);
  guard.start(stopLimit);

  const char c = 1;
  (void)!::write(quitPipe[1], &c, 1);
  stopper.join();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  gSignalPipe = -1;
  for (int fd : {sigPipe[0], sigPipe[1], quitPipe[0], quitPipe[1]}) ::close(fd);
  // Destroying the session ends the connection of whatever still holds a
  // file open.
  fuse_unmount(f);
  fuse_destroy(f);

  // Changes whose upload failed are tried once more; what still fails
  // stays staged for the next mount.
  out.leftStaged = fs.drain(std::chrono::steady_clock::now() + opts.drainLimit);
  out.stopped = signalled.load();
  return out;
}

}  // namespace mount
