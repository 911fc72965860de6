// put: one local file, a local tree, or a web URL; the file and tree steps
// are shared with upload (ops/put.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "common/utf8.h"
#include "tesk/display/progress.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/local_walk.h"
#include "tesk/ops/put.h"
#include "tesk/ops/retry.h"
#include "tesk/ops/upload_file.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

// One entry found under a local directory.
struct WalkEntry {
  // Still starts with the localDir given to putDir, which cuts that prefix off by length.
  std::string fpath;
  // As the walk saw it; the entry may have changed by the time a worker takes it.
  common::FileStat fInfo;
};

// The process logger: each line prefixed with the local date and time.
void logLine(const std::string& text) {
  // Starts empty so that a failed time conversion logs the line without a stamp.
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  PrintError("%s", stamp + text);
}

}  // namespace

namespace ops {

common::Error putFileWithProgress(Session& s, const RunOptions& run, const UploadSettings& up,
                                  const std::string& localPath, const std::string& upPath,
                                  const common::FileStat& info) {
  // Opening a FIFO would wait for a writer for ever; a device has no size.
  if (!S_ISREG(info.mode)) return common::newError("open " + localPath + ": not a regular file");
  auto file = common::File::openRegular(localPath);
  if (file.err) return file.err;
  if (skipInDryRun(run, Change::Put, localPath, upPath)) {
    file.value->close();
    return {};
  }

  const bool verbose = !run.quiet;
  std::unique_ptr<ProgressBar> bar;
  if (verbose) {
    if (info.size > 0) bar = AddBar(upPath, info.size);
  } else {
    logLine("file: " + upPath + ", Start");
  }
  common::Error err = putLocalFile(s, up, *file.value, info.size, upPath, bar.get());
  // A script that counts the Done lines counts only files that arrived.
  if (!verbose) logLine("file: " + upPath + (err ? ", Failed" : ", Done"));
  file.value->close();
  return err;
}

bool putDir(Session& s, const RunOptions& run, const UploadSettings& up, const std::string& localDir,
            const std::string& upPath) {
  std::atomic<bool> failed{false};
  const auto report = [&](const std::string& path, const common::Error& err) {
    PrintError("put %s: %v", path, err);
    failed = true;
  };
  // A dry run's lines come in walk order.
  common::runPool<WalkEntry>(
      run.dryRun ? 1 : size_t(run.workers),
      [&](const std::function<bool(WalkEntry)>& submit) {
        std::string refused;  // a directory not sent, with a "/" after it
        walkLocal(localDir, run.filter, [&](const std::string& path, const common::FileStat& info, const common::Error& err) {
          if (!refused.empty() && path.compare(0, refused.size(), refused) == 0) return;
          if (!common::validUTF8(std::string_view(path).substr(std::min(path.size(), localDir.size())))) {
            refused = path + "/";
            TreeFailure();
            return report(path, common::newError(common::kNotUTF8Name));
          }
          if (err) {
            TreeFailure();
            return report(path, err);
          }
          if (!info.is_dir) TreeFound();
          submit(WalkEntry{path, info});
        });
      },
      [&](WalkEntry& e) {
        std::string rel = e.fpath.size() > localDir.size() ? e.fpath.substr(localDir.size()) : std::string();
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        const std::string remote = lp::join({upPath, rel});
        common::Error err;
        auto again = common::statPath(e.fpath);
        if (!again.err && again.value.is_dir) {
          if (!skipInDryRun(run, Change::Mkdir, remote)) {
            err = s.updriver->Mkdir(remote);
            if (err) TreeFailure();
          }
        } else {
          err = putFileWithProgress(s, run, up, e.fpath, remote, e.fInfo);
          // Counted as found by the walk only when it was a file then.
          if (!e.fInfo.is_dir) TreeDone(bool(err));
        }
        if (err) report(e.fpath, err);
        return true;
      });
  return !failed.load();
}

}  // namespace ops

namespace {

// A strictly decimal, non-negative Content-Length; 0 for anything else.
int64_t announcedLength(const nimbra::Header& h) {
  // Parsing must consume the whole value: "12abc" and a number too large for int64_t both give 0.
  // The sign test is needed because from_chars accepts a minus.
  const std::string v = nimbra::headerGet(h, "Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || v[0] == '-' || v[0] == '+' || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

bool success(int status) { return status >= 200 && status <= 299; }

common::Error putRemoteFileWithProgress(Session& s, const RunOptions& run, const std::string& url,
                                        const std::string& upPath) {
  if (skipInDryRun(run, Change::Put, url, upPath)) return {};
  // The same transport as the service client, not a second HTTP stack.
  auto http = nimbra::newCurlHTTPClient({.limiter = runBandwidth()});
  nimbra::HTTPRequest req;
  req.url = url;
  req.headers = {{"User-Agent", s.updriver->config().UserAgent}};

  int64_t length = 0;
  req.method = "HEAD";
  auto head = http->send(req);
  if (!head.err) {
    if (success(head.value->StatusCode)) length = announcedLength(head.value->Headers);
    head.value->body->close();
  }

  req.method = "GET";
  auto got = http->send(req);
  if (got.err) return common::newError("http Get " + url + " error: " + got.err.text());
  nimbra::Response& resp = *got.value;
  if (!success(resp.StatusCode)) {
    resp.body->close();
    // An error page is not the file.
    return common::newError("http Get " + url + " error: status=" + std::to_string(resp.StatusCode));
  }
  if (int64_t n = announcedLength(resp.Headers); n > 0) length = n;
  if (length == 0) {
    resp.body->close();
    return common::newError("get http file Content-Length error: response headers not has Content-Length");
  }

  auto bar = AddBar(upPath, length);
  // The total is shown once the service has the file.
  if (bar) bar->HoldBeforeTotal();
  WrappedReader body(resp.body.get(), bar.get());
  nimbra::PutObjectConfig cfg;
  cfg.Path = upPath;
  cfg.Reader = &body;
  cfg.headers = nimbra::Headers{{"Content-Length", std::to_string(length)}};
  if (auto err = s.updriver->Put(cfg)) {
    if (bar) bar->Fail();
    PrintErrorAndExit("put file error: %v", err);
  }
  if (bar) bar->Complete();
  resp.body->close();
  return {};
}

struct WebSource {
  std::string scheme;  // lower case
  std::string path;    // percent-decoded
};

// An absolute URL with a scheme and a host; anything else is a local path.
std::optional<WebSource> parseWebSource(const std::string& src) {
  const size_t sep = src.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  WebSource w;
  for (size_t i = 0; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    w.scheme += static_cast<char>(std::tolower(c));
  }
  const size_t hostStart = sep + 3;
  const size_t hostEnd = src.find_first_of("/?#", hostStart);
  std::string authority = src.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  // Drops user information up to the last "@", so "u@host:80" is judged as "host:80". What is left
  // must not be empty or a bare port.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || authority[0] == ':') return std::nullopt;
  if (hostEnd == std::string::npos || src[hostEnd] != '/') return w;
  const size_t pathEnd = src.find_first_of("?#", hostEnd);
  const std::string raw = src.substr(hostEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - hostEnd);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      w.path += raw[i];
      continue;
    }
    // Both digits must lie inside the string: a trailing "%4" gives hi = -1, then lo = -1, and the
    // source is taken as a local path.
    const int hi = i + 2 < raw.size() ? common::hexDigitValue(raw[i + 1]) : -1;
    const int lo = hi >= 0 ? common::hexDigitValue(raw[i + 2]) : -1;
    if (lo < 0) return std::nullopt;  // a broken escape is no URL
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding comes before Put takes the file name, so an
    // escaped slash separates there too, and "%2e%2e" is recognised as "..".
    w.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return w;
}

// put - REMOTE: standard input to one object, read once as it comes. Its
// length is known only at its end, so it goes in parts of the multipart
// size, sent as they are read; the same bytes can never be read twice, so a
// part is sent again only from its buffer.
void putStdin(Session& s, const RunOptions& run, const std::string& upPath) {
  const std::string target = s.AbsPath(upPath);
  auto info = s.updriver->GetInfo(target);
  if (target.back() == '/' || (!info.err && info.value.IsDir)) {
    PrintErrorAndExit("put -: %s is a directory; name the object standard input goes to", target);
  }
  if (!common::validUTF8(target)) PrintErrorAndExit("put -: %s", common::kNotUTF8Name);
  if (skipInDryRun(run, Change::Put, "-", target)) return;

  const UploadSettings up = uploadSettings(run.workers, run.checksum);
  common::FdReader in(STDIN_FILENO, "standard input");
  nimbra::PutStreamConfig c;
  c.Path = target;
  c.Reader = &in;
  c.PartSize = kUploadPartSize;
  c.Workers = up.partWorkers;
  c.UseMD5 = up.checksum;
  c.Buffers = up.buffers;
  // A part, or the one PUT of a short input, is sent again from its buffer
  // after a failure that a fresh attempt may not meet.
  const std::chrono::milliseconds unit = retryPauseUnit();
  c.Again = [unit](const common::Error& err, int attempt) {
    if (attempt >= kMaxPartTries || !transientPutFailure(err)) return false;
    doublingPause(std::min(attempt, 3), unit);
    return true;
  };
  const bool verbose = !run.quiet;
  if (!verbose) logLine("file: " + target + ", Start");
  common::Error err = s.updriver->PutStream(c);
  if (!verbose) logLine("file: " + target + ", Done");
  if (err) PrintErrorAndExit("put - to %s: %v", target, err);
}

}  // namespace

void Session::Put(const std::string& localPath, const std::string& upPath, const PutOptions& opts) {
  const RunOptions& run = opts.run;
  if (localPath == "-") return putStdin(*this, run, upPath);
  const UploadSettings uploads = uploadSettings(run.workers, run.checksum);
  const std::string target = AbsPath(upPath);
  const bool slash = !target.empty() && target.back() == '/';
  auto info = updriver->GetInfo(target);
  const bool present = !info.err;  // any failure counts as absent
  if (present && !info.value.IsDir && slash) {
    PrintErrorAndExit("cant put to %s: path is not a directory, maybe a file", target);
  }
  const bool namesDir = present ? info.value.IsDir : slash;

  if (auto web = parseWebSource(localPath)) {
    if (web->scheme != "http" && web->scheme != "https") PrintErrorAndExit("Invalid URL %s", localPath);
    std::string remote = target;
    if (namesDir) {
      const size_t cut = web->path.rfind('/');
      const std::string name = cut == std::string::npos ? std::string() : web->path.substr(cut + 1);
      // "." and ".." would name the directory or its parent, not a file in it.
      if (name.empty() || name == "." || name == "..") {
        PrintErrorAndExit("missing file name in the url, must has remote path name");
      }
      remote = lp::join({target, name});
    }
    if (!common::validUTF8(remote)) PrintErrorAndExit("put %s: %s", localPath, common::kNotUTF8Name);
    if (auto err = putRemoteFileWithProgress(*this, run, localPath, remote)) PrintErrorAndExit("%s", err);
    return;
  }

  auto local = common::statPath(localPath);
  if (local.err) PrintErrorAndExit("stat %s: %v", localPath, common::reasonText(local.err));

  if (local.value.is_dir) {
    std::string remote = target;
    if (present && info.value.IsDir) {
      remote = lp::join({target, lp::base(localPath)});
    } else if (present) {
      PrintErrorAndExit("put: %s: Not a directory", target);
    }
    if (!common::validUTF8(remote)) PrintErrorAndExit("put %s: %s", localPath, common::kNotUTF8Name);
    TreeProgressScope overall(!run.dryRun);
    if (!ops::putDir(*this, run, uploads, localPath, remote)) detail::exitFailure();
    return;
  }

  const std::string remote = namesDir ? lp::join({target, lp::base(localPath)}) : target;
  if (!common::validUTF8(remote)) PrintErrorAndExit("put %s: %s", localPath, common::kNotUTF8Name);
  if (auto err = ops::putFileWithProgress(*this, run, uploads, localPath, remote, local.value)) {
    PrintErrorAndExit("%s", err);
  }
}

}  // namespace tesk
