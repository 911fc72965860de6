// Downloads: one file through the ranged downloader, a directory tree
// through the worker pool, and the name-range mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"
#include "partial/downloader.h"
#include "tesk/console.h"
#include "tesk/localpath.h"
#include "tesk/match.h"
#include "tesk/progress.h"
#include "tesk/retry.h"
#include "tesk/session.h"
#include "tesk/tree_progress.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

constexpr int64_t kChunkSize = 10 * 1024 * 1024;
// From this size on a single file is fetched by several range workers.
constexpr int64_t kParallelRangesFrom = 100 * 1024 * 1024;
constexpr int kDirEntryTries = 10;

// Moves a download's bar with the bytes of its ranges as they arrive,
// ahead of the in-order writes: an attempt that the downloader will not
// keep takes its bytes back, and the total is shown only once the file
// holds every byte.
class ArrivalMeter {
 public:
  ArrivalMeter(ProgressBar* bar, int64_t at, int64_t total) : bar_(bar), at_(at), total_(total) {}
  void add(int64_t n) {
    if (!bar_ || n == 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    at_ += n;
    bar_->Set64(std::min(at_, total_ - 1));
  }
  // The download ended: the bar shows what the file holds.
  void settle(int64_t held) {
    if (bar_) bar_->Set64(held);
  }

 private:
  ProgressBar* bar_;
  std::mutex mu_;
  int64_t at_;
  const int64_t total_;
};

// The in-memory buffer of one range: room for exactly the range is taken
// at once, and an answer longer than the range is refused as it arrives
// instead of growing the buffer without bound.
class RangeBuffer : public common::Writer {
 public:
  RangeBuffer(std::string* data, size_t limit, ArrivalMeter* meter) : data_(data), limit_(limit), meter_(meter) {
    data_->reserve(limit);
  }
  common::Error write(const char* buf, size_t n) override {
    if (n > limit_ - data_->size()) return common::newError("answer is longer than the requested range");
    data_->append(buf, n);
    meter_->add(int64_t(n));
    return {};
  }

 private:
  std::string* data_;
  size_t limit_;
  ArrivalMeter* meter_;
};

// Passes every byte written in order on to the digest.
class DigestWriter : public common::Writer {
 public:
  DigestWriter(common::Writer& w, nimbra::Md5Stream& md5) : w_(w), md5_(md5) {}
  common::Error write(const char* buf, size_t n) override {
    common::Error err = w_.write(buf, n);
    if (!err) md5_.update(buf, n);
    return err;
  }

 private:
  common::Writer& w_;
  nimbra::Md5Stream& md5_;
};

// The first size bytes of the file open on fd (opened for writing only)
// into the digest: the part a continued download keeps. Read through the
// open file itself, so it is the very file being extended.
common::Error digestKept(const common::File& file, int64_t size, nimbra::Md5Stream& md5) {
  auto r = common::File::open("/proc/self/fd/" + std::to_string(file.fd()), O_RDONLY | O_CLOEXEC);
  if (r.err) return common::newError("read the kept part of " + file.path() + ": " + common::reasonText(r.err));
  std::string buf(1 << 20, '\0');
  for (int64_t at = 0; at < size;) {
    size_t n = 0;
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), size - at));
    if (common::Error err = r.value->readAt(buf.data(), want, at, &n)) return err;
    if (n == 0) return common::newError(file.path() + " became shorter while it was read");
    md5.update(buf.data(), n);
    at += int64_t(n);
  }
  return {};
}

// A file whose bytes do not give the service's digest.
class DigestMismatch : public common::ErrorBase {
 public:
  explicit DigestMismatch(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

bool isMd5Hex(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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
  // The bar follows the bytes as they arrive, not the writes.
  auto opened = NewFileWrappedWriter(localPath, nullptr, cont);
  if (opened.err) return opened.err;
  auto& file = *opened.value;
  if (bar) bar->SetOffset(file.Copyed);
  ArrivalMeter meter(bar.get(), file.Copyed, info.Size);

  const bool check = s.getChecksum;
  nimbra::Md5Stream md5;
  DigestWriter digested(file, md5);
  if (check) {
    if (common::Error err = digestKept(file.file(), file.Copyed, md5)) {
      file.Close();
      return err;
    }
  }
  // The digest the answers carry, when the object's information has none.
  std::mutex answeredMu;
  std::string answered;

  const std::string path = s.AbsPath(remotePath);
  nimbra::Nimbra& client = *s.updriver;
  auto fetch = [&](int64_t start, int64_t end, std::string* bytes) {
    RangeBuffer buffer(bytes, size_t(end - start + 1), &meter);
    nimbra::GetObjectConfig c;
    c.Path = path;
    c.writer = &buffer;
    c.headers = nimbra::Headers{{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)}};
    auto got = client.Get(c);
    // An attempt the downloader does not keep: its bytes are not the file's.
    if (got.err || int64_t(bytes->size()) != end - start + 1) meter.add(-int64_t(bytes->size()));
    if (check && !got.err && isMd5Hex(got.value.MD5)) {
      std::lock_guard<std::mutex> lk(answeredMu);
      if (answered.empty()) answered = lower(got.value.MD5);
    }
    return got.err;
  };
  common::Writer* sink = check ? static_cast<common::Writer*>(&digested) : &file;
  auto d = partial::NewMultiPartialDownloader(localPath, info.Size, kChunkSize, sink, works, fetch);
  d->SetPermanent(isNotFound);
  common::Error err = d->Download();
  common::Error closed = file.Close();
  meter.settle(file.Copyed);
  // A failed close may have lost bytes that were reported written.
  if (err || closed || !check) return err ? err : closed;

  const std::string want = isMd5Hex(info.MD5) ? lower(info.MD5) : answered;
  const std::string got = md5.hexDigest();
  if (want.empty()) {
    PrintError("get %s: not verified: the service reports no MD5 for it", remotePath);
    return {};
  }
  if (want == got) return {};
  // A file that failed its check is not left to pass for a good copy (a
  // later -c or directory get would take it as complete): it goes.
  std::string fate = "removed";
  if (::unlink(localPath.c_str()) != 0) fate = "not removed: " + common::sysError("unlink", localPath, errno).text();
  return common::Error(std::make_shared<DigestMismatch>("MD5 mismatch: the service holds " + want +
                                                       ", the bytes received give " + got + "; " + localPath + " " +
                                                       fate));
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
      entry.IsDir ? TreeFailure() : TreeDone(true);
      return true;
    }
    if (entry.IsDir) {
      (void)mkdirAll(local, 0755);
      return true;
    }
    bool mode = cont;
    switch (decide(local, entry)) {
      case LocalAction::Skip:
        TreeDone(false);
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
    TreeDone(bool(err));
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
      if (!entry->IsDir && IsMatched(*entry, mc)) TreeFound();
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
    TreeProgressScope overall;
    DirOutcome r = getDir(*this, path, local, mc, workers, cont);
    if (r.listErr) PrintErrorAndExit("%s", r.listErr.text());
    if (r.itemFailed) detail::exitFailure();
    return;
  }
  if (isDir) local = lp::join({local, lp::base(path)});
  const int works = info.value.Size < kParallelRangesFrom ? 1 : workers;
  TreeFound();  // a file of the name-range mode
  common::Error err = getFileWithProgress(*this, path, local, info.value, works, cont);
  TreeDone(bool(err));
  if (err.as<DigestMismatch>()) PrintErrorAndExit("get %s: %v", path, err);
  if (err) PrintErrorAndExit("%s", err.text());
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
  TreeProgressScope overall;
  auto bound = [&d](const std::string& b) { return b.empty() || b[0] == '/' ? b : lp::join({d, b}); };
  getRangeLevel(*this, lp::clean(d), localPath, bound(mc.Start), bound(mc.End), d, mc, workers);
}

}  // namespace tesk
