#include "tesk/ops/upload_file.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "nimbra/nimbra.h"
#include "nimbra/part_buffers.h"
#include "tesk/display/progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/retry.h"
#include "tesk/state/resume_db.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// The resume records are opened on the first large upload only, so that
// other runs never touch them.
void installRecorder(Session& s) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto rec = LevelDBRecorder::open(getResumeDBName(), s.Bucket);
    if (rec.err) {
      PrintError("resume records unavailable (%v): an interrupted upload will start over", rec.err);
      return;
    }
    s.updriver->SetRecorder(rec.value);
  });
}

common::Error putInParts(Session& s, const UploadSettings& up, common::File& file, nimbra::PutObjectConfig& cfg,
                         ProgressBar* bar) {
  installRecorder(s);
  cfg.UseResumeUpload = true;
  cfg.ResumePartSize = kUploadPartSize;
  cfg.MaxResumePutTries = kMaxPartTries;
  cfg.ResumeWorkers = up.partWorkers < 1 ? 1 : up.partWorkers;
  cfg.UseMD5 = up.checksum;
  auto acknowledged = std::make_shared<std::atomic<int64_t>>(0);
  if (bar) {
    cfg.OnPart = [bar, acknowledged](int64_t n) { bar->Set64(*acknowledged += n); };
    // Parts the service held from an earlier run were not moved by this one.
    cfg.OnHeldPart = [bar, acknowledged](int64_t n) {
      *acknowledged += n;
      bar->AddOffset(n);
    };
  }
  cfg.Reader = &file;
  return s.updriver->Put(cfg);
}

}  // namespace

bool transientPutFailure(const common::Error& err) {
  return nimbra::isTransientFailure(err) || nimbra::isDigestRefusal(err);
}

UploadSettings uploadSettings(int workers, bool checksum) {
  return UploadSettings{workers, checksum, nimbra::PartBuffers::make(size_t(workers) + 1)};
}

namespace {

common::Error putFile(Session& s, const UploadSettings& up, common::File& file, int64_t size,
                      const std::string& remotePath, ProgressBar* bar) {
  nimbra::PutObjectConfig cfg;
  cfg.Path = remotePath;
  // The size taken when the file was examined: a file that grows meanwhile
  // fails instead of being stored cut.
  cfg.headers = nimbra::Headers{{"Content-Length", std::to_string(size)}};
  auto pause = [](int attempt) { doublingPause(attempt, retryPauseUnit()); };
  if (size >= kMultipartMinSize) {
    // The parts are tried again one by one. A completion that failed on the
    // way is sent again by a fresh attempt, which continues with the parts
    // the service holds (or starts over if the completion did arrive); one
    // refused for its digest starts a fresh upload, since the service
    // would refuse the same parts again.
    return retryTransient(
        kPutAttempts, [&] { return putInParts(s, up, file, cfg, bar); },
        [](const common::Error& err) {
          const bool completing = err.text().rfind("complete multipart", 0) == 0;
          return nimbra::isDigestRefusal(err) || (completing && nimbra::isTransientFailure(err));
        },
        pause);
  }
  // Each attempt is a fresh request with the body read from its start, and
  // its digest taken from the bytes as they are now: the header goes
  // before the body, so one pass over the file comes first.
  return retryTransient(
      kPutAttempts,
      [&] {
        if (up.checksum) {
          auto sum = nimbra::md5File(file);
          if (sum.err) return sum.err;
          (*cfg.headers)["Content-MD5"] = sum.value;
        }
        if (common::Error err = file.seek(0, 0, nullptr)) return err;
        WrappedReader counted(&file, bar);
        if (bar) bar->Set64(0);
        cfg.Reader = bar ? static_cast<common::Reader*>(&counted) : &file;
        return s.updriver->Put(cfg);
      },
      transientPutFailure, pause);
}

}  // namespace

common::Error putLocalFile(Session& s, const UploadSettings& up, common::File& file, int64_t size,
                           const std::string& remotePath, ProgressBar* bar) {
  // Bytes read are not bytes stored: the bar reaches its total only once
  // the service has taken the file, and a failure is shown as one.
  if (bar) bar->HoldBeforeTotal();
  common::Error err = putFile(s, up, file, size, remotePath, bar);
  if (bar) err ? bar->Fail() : bar->Complete();
  return err;
}

}  // namespace tesk
