#include "tesk/ops/get_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "common/ascii.h"
#include "common/io.h"
#include "common/stop.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"
#include "partial/downloader.h"
#include "tesk/display/progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/get.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/range_fetch.h"
#include "tesk/state/session.h"

namespace tesk::ops {

namespace {

// The first size bytes of the file open for writing only into the digest:
// the part a continued download keeps. Read through the open file itself,
// so that it is the very file being extended.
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

// The local file of one download, opened (and, without -c, truncated) only
// when the first checked bytes arrive, or once a download with nothing to
// fetch ended well: until then an existing copy stays as it was. With a
// digest, every byte of the file goes into it in order: the kept part when
// the file is opened, then each write.
class DeferredFile : public common::Writer {
 public:
  DeferredFile(const LocalFile& f, nimbra::Md5Stream* md5, bool append, int64_t at)
      : f_(f), md5_(md5), append_(append), at_(at) {}
  common::Error write(const char* buf, size_t n) override {
    if (!w_) {
      if (common::Error err = open()) return err;
    }
    common::Error err = w_->write(buf, n);
    if (!err && md5_) md5_->update(buf, n);
    return err;
  }
  // The download went well: the file is made if nothing was written.
  common::Error finish() {
    if (!w_) {
      if (common::Error err = open()) return err;
    }
    return w_->Close();
  }
  // The download failed: whatever was opened is closed.
  common::Error abandon() { return w_ ? w_->Close() : common::Error(); }
  // Bytes the file holds.
  int64_t held() const { return w_ ? w_->Copyed : at_; }

 private:
  common::Error open() {
    // The bar follows the bytes as they arrive, not these writes.
    auto opened = NewFileWrappedWriter(f_.dir->fd(), f_.name, f_.path, nullptr, append_, f_.absent);
    if (opened.err) return opened.err;
    // A continued file must still end where the download resumes.
    if (append_ && opened.value->Copyed != at_) {
      opened.value->Close();
      return common::newError(f_.path + " changed while it was downloaded");
    }
    if (md5_ && at_ > 0) {
      if (common::Error err = digestKept(opened.value->file(), at_, *md5_)) {
        opened.value->Close();
        return err;
      }
    }
    w_ = std::move(opened.value);
    return {};
  }

  const LocalFile& f_;
  nimbra::Md5Stream* md5_;
  bool append_;
  int64_t at_;
  std::unique_ptr<WrappedWriter> w_;
};

}  // namespace

// The local file at f, links not followed: false in *present when there is
// none. A link or anything but a regular file is refused and left alone.
common::Error examine(const LocalFile& f, struct stat* st, bool* present) {
  *present = false;
  if (!common::isNameElement(f.name)) return refusal("local path " + f.path + " is not one name; left alone");
  if (::fstatat(f.dir->fd(), f.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int code = errno;
    if (code == ENOENT) return {};
    return common::sysError("stat", f.path, code);
  }
  if (S_ISLNK(st->st_mode)) return refusal(f.path + " is a symbolic link; left alone");
  if (!S_ISREG(st->st_mode)) return refusal(f.path + " is not a regular file; left alone");
  *present = true;
  return {};
}

// One file through the ranged downloader, works ranges at once.
common::Error getFileWithProgress(const GetRun& run, const std::string& remotePath, const LocalFile& f,
                                  const nimbra::FileInfo& info, int works, bool cont,
                                  ProgressBar* triesBar) {
  Session& s = run.s;
  // A size that no answer can have: nothing is fetched and nothing opened.
  if (info.Size < 0) return common::newError("object size is negative");
  int64_t at = 0;
  if (cont) {
    struct stat st{};
    bool present = false;
    if (common::Error err = examine(f, &st, &present)) return err;
    if (present) at = st.st_size;
  }
  // A bar of its own, or the one its caller keeps over several tries (and
  // marks failed only after the last).
  std::unique_ptr<ProgressBar> own = !triesBar && info.Size > 0 ? AddBar(f.path, info.Size) : nullptr;
  ProgressBar* bar = triesBar ? triesBar : own.get();
  if (bar) bar->SetOffset(at);
  ArrivalMeter meter(bar, at, info.Size);
  const bool check = run.opts.run.checksum;
  nimbra::Md5Stream md5;
  DeferredFile writer(f, check ? &md5 : nullptr, cont, at);
  // The digest the answers carry, for an object whose information has none.
  std::mutex answeredMu;
  std::string answered;

  const std::string path = s.AbsPath(remotePath);
  nimbra::Nimbra& client = *s.updriver;
  auto fetch = [&](int64_t start, int64_t end, std::string* bytes) {
    auto got = ops::fetchRange(client, path, start, end, bytes, &meter);
    if (check && !got.err && isMd5Hex(got.value.MD5)) {
      std::lock_guard<std::mutex> lk(answeredMu);
      if (answered.empty()) answered = common::asciiLower(got.value.MD5);
    }
    return got.err;
  };
  auto d = partial::NewMultiPartialDownloader(f.path, info.Size, ops::kRangeChunkSize, &writer, works, fetch);
  d->SetPermanent(isNotFound);
  d->SetStop(run.stop);
  d->SetLocalSize(at);
  common::Error err = d->Download();
  // A failed close may have lost bytes that were reported written.
  common::Error closed = err ? writer.abandon() : writer.finish();
  if (err || closed) {
    meter.settle(writer.held());
    // An object deleted since the listing is no failure: its bar just goes.
    if (own && (closed || !isNotFound(err))) own->Fail();
    return err ? err : closed;
  }
  // A checked file shows its total only once it passed.
  if (!check) {
    meter.settle(info.Size);
    return {};
  }

  const std::string want = isMd5Hex(info.MD5) ? common::asciiLower(info.MD5) : answered;
  const std::string got = md5.hexDigest();
  if (want.empty() || want == got) meter.settle(info.Size);
  if (want.empty()) {
    PrintError("get %s: not verified: the service reports no MD5 for it", ErrName(remotePath));
    return {};
  }
  if (want == got) return {};
  if (own) own->Fail();
  // A file that failed its check is not left to pass for a good copy (a
  // later -c or directory get would take it as complete): it goes.
  std::string fate = "removed";
  if (::unlinkat(f.dir->fd(), f.name.c_str(), 0) != 0) {
    fate = "not removed: " + common::sysError("unlink", f.path, errno).text();
  }
  return common::Error(std::make_shared<DigestMismatch>("MD5 mismatch: the service holds " + want +
                                                       ", the bytes received give " + got + "; " + f.path + " " +
                                                       fate));
}

// One file into the directory rel below the target, as name: the directory
// is made when missing, and a link in the file's place is refused.
common::Error getFileInto(const GetRun& run, const std::string& remotePath, const nimbra::FileInfo& info,
                          const std::string& rel, const std::string& name, const std::string& shown, int works,
                          bool cont) {
  if (skipInDryRun(run.opts.run, Change::Get, remotePath, shown)) return {};
  auto dir = run.target.openDir(rel, true);
  if (dir.err) return dir.err;
  LocalFile f{&dir.value, name, shown};
  struct stat st{};
  bool present = false;
  if (common::Error err = examine(f, &st, &present)) return err;
  f.absent = !present;
  return getFileWithProgress(run, remotePath, f, info, works, cont);
}

}  // namespace tesk::ops
