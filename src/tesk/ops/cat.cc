// Objects to standard output: cat, and get REMOTE -. A large object comes in
// parallel ranges through the ranged downloader, written strictly in order,
// with the memory of a file download.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/io.h"
#include "common/stop.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"
#include "partial/downloader.h"
#include "tesk/front/console.h"
#include "tesk/ops/cat.h"
#include "tesk/ops/get.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/range_fetch.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// The status of a run whose reader went away (a closed pipe), as a shell
// reports a program ended by SIGPIPE.
constexpr int kClosedPipeStatus = 141;

// Standard output, written directly (never through the console's buffer),
// with an optional digest of everything written. A reader that went away
// ends the run at once and quietly: what it did not read is no failure.
class StdoutSink : public common::Writer {
 public:
  explicit StdoutSink(nimbra::Md5Stream* md5) : md5_(md5) {}
  common::Error write(const char* buf, size_t n) override {
    if (int code = common::writeAll(STDOUT_FILENO, buf, n)) {
      if (code == EPIPE) ::_exit(kClosedPipeStatus);
      return common::sysError("write", "standard output", code);
    }
    if (md5_) md5_->update(buf, n);
    written_ += int64_t(n);
    return {};
  }
  int64_t written() const { return written_; }

 private:
  nimbra::Md5Stream* md5_;
  int64_t written_ = 0;
};

// The whole object at path (described by info) into out, in order; the
// digest of the first answer that carries one into *answered.
common::Error streamObject(Session& s, const std::string& path, const nimbra::FileInfo& info, int workers,
                           StdoutSink& out, std::string* answered) {
  if (info.Size < 0) return common::newError("object size is negative");
  nimbra::Nimbra& client = *s.updriver;
  std::mutex mu;
  auto fetch = [&](int64_t start, int64_t end, std::string* bytes) {
    auto got = ops::fetchRange(client, path, start, end, bytes, nullptr);
    if (!got.err && ops::isMd5Hex(got.value.MD5)) {
      std::lock_guard<std::mutex> lk(mu);
      if (answered->empty()) *answered = common::asciiLower(got.value.MD5);
    }
    return got.err;
  };
  auto d = partial::NewMultiPartialDownloader(path, info.Size, ops::kRangeChunkSize, &out,
                                              ops::rangeWorkers(info.Size, workers), fetch);
  d->SetPermanent(ops::isNotFound);
  d->SetStop(std::make_shared<common::StopToken>());
  d->SetLocalSize(0);
  return d->Download();
}

}  // namespace

void Session::Cat(const std::vector<std::string>& paths, const CatOptions& opts) {
  const int workers = opts.run.workers;
  // Whatever the console holds goes first; the bytes then go straight out.
  FlushOutput();
  bool failed = false;
  for (const auto& p : paths) {
    const std::string path = AbsPath(p);
    auto info = updriver->GetInfo(path);
    if (info.err) {
      PrintError("cat %s: %v", path, info.err);
      failed = true;
      continue;
    }
    if (info.value.IsDir) {
      PrintError("cat %s: is a directory", path);
      failed = true;
      continue;
    }
    StdoutSink out(nullptr);
    std::string answered;
    if (common::Error err = streamObject(*this, path, info.value, workers, out, &answered)) {
      // Bytes of this object are out already: what follows would not be
      // where a reader expects it.
      if (out.written() > 0) PrintErrorAndExit("cat %s: %v", path, err);
      PrintError("cat %s: %v", path, err);
      failed = true;
    }
  }
  if (failed) detail::exitFailure();
}

void Session::GetToStdout(const std::string& remotePath, const GetOptions& opts) {
  const int workers = opts.run.workers;
  const std::string path = AbsPath(remotePath);
  auto info = updriver->GetInfo(path);
  if (info.err) PrintErrorAndExit("getinfo %s: %v", path, info.err);
  if (info.value.IsDir) PrintErrorAndExit("get %s: a directory cannot go to standard output", path);
  if (skipInDryRun(opts.run, Change::Get, path, "-")) return;
  FlushOutput();
  const bool check = opts.run.checksum;
  nimbra::Md5Stream md5;
  StdoutSink out(check ? &md5 : nullptr);
  std::string answered;
  if (common::Error err = streamObject(*this, path, info.value, workers, out, &answered)) {
    PrintErrorAndExit("get %s: %v", path, err);
  }
  if (!check) return;
  const std::string want = ops::isMd5Hex(info.value.MD5) ? common::asciiLower(info.value.MD5) : answered;
  const std::string got = md5.hexDigest();
  if (want.empty()) {
    PrintError("get %s: not verified: the service reports no MD5 for it", path);
  } else if (want != got) {
    PrintErrorAndExit("get %s: MD5 mismatch: the service holds %s, the bytes received give %s", path, want, got);
  }
}

}  // namespace tesk
