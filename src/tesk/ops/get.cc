// Downloads: one file through the ranged downloader, a directory tree
// through the worker pool, and the name-range mode.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "nimbra/nimbra.h"
#include "partial/downloader.h"
#include "tesk/console.h"
#include "tesk/localpath.h"
#include "tesk/match.h"
#include "tesk/progress.h"
#include "tesk/retry.h"
#include "tesk/session.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

constexpr int64_t kChunkSize = 10 * 1024 * 1024;
// From this size on a single file is fetched by several range workers.
constexpr int64_t kParallelRangesFrom = 100 * 1024 * 1024;
constexpr int kDirEntryTries = 10;

// The in-memory buffer of one range: room for exactly the range is taken
// at once, and an answer longer than the range is refused as it arrives
// instead of growing the buffer without bound.
class RangeBuffer : public common::Writer {
 public:
  RangeBuffer(std::string* data, size_t limit) : data_(data), limit_(limit) { data_->reserve(limit); }
  common::Error write(const char* buf, size_t n) override {
    if (n > limit_ - data_->size()) return common::newError("answer is longer than the requested range");
    data_->append(buf, n);
    return {};
  }

 private:
  std::string* data_;
  size_t limit_;
};

// Creates path and its missing parents with the given bits.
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
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return common::sysError("mkdir", path, errno);
  return {};
}

bool isNotFound(const common::Error& err) {
  auto* e = err.as<nimbra::Error>();
  return e && e->StatusCode == 404;
}

common::Error getFileWithProgress(Session& s, const std::string& remotePath, const std::string& localPath,
                                  const nimbra::FileInfo& info, int works, bool cont) {
  std::unique_ptr<ProgressBar> bar = info.Size > 0 ? AddBar(localPath, info.Size) : nullptr;
  if (common::Error err = mkdirAll(lp::dir(localPath), 0755)) return err;
  auto opened = NewFileWrappedWriter(localPath, bar.get(), cont);
  if (opened.err) return opened.err;
  auto& writer = *opened.value;

  const std::string path = s.AbsPath(remotePath);
  nimbra::Nimbra& client = *s.updriver;
  auto fetch = [&client, path](int64_t start, int64_t end, std::string* bytes) {
    RangeBuffer buffer(bytes, size_t(end - start + 1));
    nimbra::GetObjectConfig c;
    c.Path = path;
    c.writer = &buffer;
    c.headers = nimbra::Headers{{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)}};
    return client.Get(c).err;
  };
  auto d = partial::NewMultiPartialDownloader(localPath, info.Size, kChunkSize, &writer, works, fetch);
  d->SetPermanent(isNotFound);
  common::Error err = d->Download();
  common::Error closed = writer.Close();
  // A failed close may have lost bytes that were reported written.
  return err ? err : closed;
}

struct DirOutcome {
  common::Error listErr;
  bool itemFailed = false;
};

// What to do with a listed file, from the local copy at its path.
enum class LocalAction { Skip, Fresh, AsAsked };

LocalAction decide(const std::string& localPath, const nimbra::FileInfo& entry) {
  auto st = common::statPath(localPath);
  if (st.err) return LocalAction::AsAsked;
  const nimbra::Time localTime{std::chrono::microseconds(st.value.mtime_ns / 1000)};
  if (st.value.size == entry.Size && localTime > entry.time) return LocalAction::Skip;
  if (entry.time > localTime || entry.Size < st.value.size) return LocalAction::Fresh;
  return LocalAction::AsAsked;
}

DirOutcome getDir(Session& s, const std::string& remoteDir, const std::string& localDir, const MatchConfig& mc,
                  int workers, bool cont) {
  DirOutcome out;
  if (common::Error err = mkdirAll(localDir, 0755)) {
    out.listErr = err;
    return out;
  }
  std::atomic<bool> failed{false};

  // Returns false when this worker gives up on an entry.
  auto work = [&](nimbra::FileInfo& entry) {
    if (!IsMatched(entry, mc)) return true;
    const std::string remote = lp::join({remoteDir, entry.Name});
    std::string local;
    if (!confinedJoin(localDir, entry.Name, &local)) {
      PrintError("get %s: %v", remoteDir + "/" + entry.Name, "local path would leave " + localDir);
      failed.store(true);
      return true;
    }
    if (entry.IsDir) {
      (void)mkdirAll(local, 0755);
      return true;
    }
    bool mode = cont;
    switch (decide(local, entry)) {
      case LocalAction::Skip:
        return true;
      case LocalAction::Fresh:
        mode = false;
        break;
      case LocalAction::AsAsked:
        break;
    }
    common::Error err = retryAttempts(
        kDirEntryTries, [&] { return getFileWithProgress(s, remote, local, entry, 1, mode); }, isNotFound,
        s.getRetryPause);
    if (!err) return true;
    PrintError("get %s: %v", remote, err);
    failed.store(true);
    return false;
  };

  bool poolGaveUp = false;
  auto produce = [&](const std::function<bool(nimbra::FileInfo)>& submit) {
    nimbra::GetObjectsConfig lc;
    lc.Path = remoteDir;
    lc.ObjectsChan_ = std::make_shared<nimbra::ObjectsChan>(1);
    lc.QuitChan_ = std::make_shared<nimbra::QuitChan>(1);
    lc.MaxListTries = 3;
    lc.MaxListLevel = -1;
    // What the rules leave out is never listed below nor fetched.
    if (!s.filter.empty()) {
      lc.Skip = [&s, &mc](const nimbra::FileInfo& e) { return !s.filter.includes(mc.TreeBase + e.Name, e.IsDir); };
    }
    std::thread lister([&] { out.listErr = s.updriver->List(lc); });
    while (auto entry = lc.ObjectsChan_->recv()) {
      if (submit(std::move(*entry))) continue;
      // Every worker has stopped: end the listing instead of feeding nobody.
      poolGaveUp = true;
      lc.QuitChan_->close();
      while (lc.ObjectsChan_->recv()) {
      }
      break;
    }
    lister.join();
  };
  common::runPool<nimbra::FileInfo>(size_t(workers), produce, work);

  if (poolGaveUp) PrintError("get %s: %v", remoteDir, "every worker gave up; the remaining entries were not fetched");
  out.itemFailed = failed.load() || poolGaveUp;
  return out;
}

// A name from a one-level listing that stays a single element.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void Session::Get(const std::string& remotePath, const std::string& localPath, const MatchConfig& mc, int workers,
                  bool cont) {
  const std::string path = AbsPath(remotePath);
  auto info = updriver->GetInfo(path);
  if (info.err) PrintErrorAndExit("getinfo %s: %v", path, info.err);

  std::string local = localPath;
  auto st = common::statPath(local);
  const bool exists = st.ok();
  const bool isDir = exists ? st.value.is_dir : (!local.empty() && local.back() == '/');

  if (info.value.IsDir) {
    if (exists && !isDir) PrintErrorAndExit("get: %s Not a directory", local);
    if (exists && mc.Wildcard.empty()) local = lp::join({local, lp::base(path)});
    DirOutcome r = getDir(*this, path, local, mc, workers, cont);
    if (r.listErr) PrintErrorAndExit("%s", r.listErr.text());
    if (r.itemFailed) detail::exitFailure();
    return;
  }
  if (isDir) local = lp::join({local, lp::base(path)});
  const int works = info.value.Size < kParallelRangesFrom ? 1 : workers;
  if (common::Error err = getFileWithProgress(*this, path, local, info.value, works, cont)) {
    PrintErrorAndExit("%s", err.text());
  }
}

namespace {

// One level of the name-range mode.
void getRangeLevel(Session& s, const std::string& dir, const std::string& local, const std::string& start,
                   const std::string& end, const std::string& top, MatchConfig mc, int workers) {
  const std::string base = mc.TreeBase;
  nimbra::GetObjectsConfig lc;
  lc.Path = dir;
  lc.ObjectsChan_ = std::make_shared<nimbra::ObjectsChan>(1);
  lc.QuitChan_ = std::make_shared<nimbra::QuitChan>(1);
  std::thread lister([&s, &lc, top] {
    if (common::Error err = s.updriver->List(lc)) PrintErrorAndExit("ls %s: %v", top, err);
  });
  while (auto entry = lc.ObjectsChan_->recv()) {
    if (!plainName(entry->Name)) {
      PrintError("get %s: %v", dir + "/" + entry->Name, "local path would leave " + local);
      continue;
    }
    const std::string p = lp::join({dir, entry->Name});
    mc.TreeBase = base + entry->Name + "/";
    if (!s.filter.includes(base + entry->Name, entry->IsDir)) {
      // Left out by the rules: neither fetched nor descended into.
    } else if ((start.empty() || p >= start) && (end.empty() || p < end)) {
      s.Get(p, local, mc, workers, false);
    } else if (entry->IsDir && start.compare(0, p.size(), p) == 0) {
      getRangeLevel(s, p, lp::join({local, entry->Name}) + "/", start, end, top, mc, workers);
    }
    if (!end.empty() && p >= end && entry->IsDir) {
      lc.QuitChan_->close();
      while (lc.ObjectsChan_->recv()) {
      }
      break;
    }
  }
  lister.join();
}

}  // namespace

void Session::GetStartBetweenEndFiles(const std::string& remotePath, const std::string& localPath,
                                      const MatchConfig& mc, int workers) {
  const std::string d = AbsPath(remotePath);
  if (!IsNimbraDir(d).second) PrintErrorAndExit("get: cannot down %s:No such file or directory", d);
  auto bound = [&d](const std::string& b) { return b.empty() || b[0] == '/' ? b : lp::join({d, b}); };
  getRangeLevel(*this, lp::clean(d), localPath, bound(mc.Start), bound(mc.End), d, mc, workers);
}

}  // namespace tesk
