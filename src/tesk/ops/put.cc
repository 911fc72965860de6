// Uploads: put (one local file, a local tree, or a web URL) and upload (many
// local files and trees).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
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
#include "nimbra/part_buffers.h"
#include "tesk/console.h"
#include "tesk/progress.h"
#include "tesk/session.h"
#include "tesk/tree_progress.h"
#include "tesk/upload_file.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

// One file queued by "upload".
struct UploadedFile {
  int barId = -1;
  std::string LocalPath;
  std::string UpPath;
  common::FileStat LocalInfo;
};

// One entry found under a local directory.
struct WalkEntry {
  std::string fpath;
  common::FileStat fInfo;
};

using Visitor = std::function<void(const std::string&, const common::FileStat&, const common::Error&)>;

// The process logger: each line prefixed with the local date and time.
void logLine(const std::string& text) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  PrintError("%s", stamp + text);
}

// A local child path; the parent may end with a separator.
std::string localJoin(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Entries of a directory sorted by name, "." and ".." left out.
common::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return {{}, common::sysError("open", path, errno)};
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr) return {{}, common::sysError("readdirent", path, readErr)};
  std::sort(names.begin(), names.end());
  return {std::move(names), {}};
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Depth-first, each directory before its contents, links followed. A link
// that leads back to a directory the walk is inside of would never end: it
// comes to the visitor once, with an error, and is not entered. Entries the
// filter leaves out (rel: the path from the walk's start) are passed over, a
// directory with everything below it.
void walkFrom(const std::string& path, const std::string& rel, const PathFilter& filter, const Visitor& visit,
              std::vector<DirId>& ancestors) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // What cannot be looked up (a broken link) counts as a file.
    if (rel.empty() || filter.includes(rel, false)) visit(path, {}, common::sysError("stat", path, err));
    return;
  }
  common::FileStat info;
  info.size = st.st_size;
  info.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  if (!rel.empty() && !filter.includes(rel, info.is_dir)) return;
  if (!info.is_dir) {
    visit(path, info, {});
    return;
  }
  const DirId id{st.st_dev, st.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
    visit(path, info, common::newError("a link back to one of its own parent directories, skipped"));
    return;
  }
  auto names = readDirNames(path);
  visit(path, info, names.err);
  ancestors.push_back(id);
  for (const auto& name : names.value) {
    walkFrom(localJoin(path, name), rel.empty() ? name : rel + "/" + name, filter, visit, ancestors);
  }
  ancestors.pop_back();
}

void walk(const std::string& path, const PathFilter& filter, const Visitor& visit) {
  std::vector<DirId> ancestors;
  walkFrom(path, "", filter, visit, ancestors);
}

common::Error putFileWithProgress(Session& s, const std::string& localPath, const std::string& upPath,
                                  const common::FileStat& info) {
  // Opening a FIFO would wait for a writer for ever; a device has no size.
  if (!S_ISREG(info.mode)) return common::newError("open " + localPath + ": not a regular file");
  auto file = common::File::openRegular(localPath);
  if (file.err) return file.err;
  if (s.dryRun) {
    file.value->close();
    if (IsVerbose.load()) Print("put " + localPath + " to " + upPath + kDryRunMark);
    return {};
  }

  const bool verbose = IsVerbose.load();
  std::unique_ptr<ProgressBar> bar;
  if (verbose) {
    if (info.size > 0) bar = AddBar(upPath, info.size);
  } else {
    logLine("file: " + upPath + ", Start");
  }
  common::Error err = putLocalFile(s, *file.value, info.size, upPath, bar.get());
  if (!verbose) logLine("file: " + upPath + ", Done");
  file.value->close();
  return err;
}

// A strictly decimal, non-negative Content-Length; 0 for anything else.
int64_t announcedLength(const nimbra::Header& h) {
  const std::string v = nimbra::headerGet(h, "Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || v[0] == '-' || v[0] == '+' || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

bool success(int status) { return status >= 200 && status <= 299; }

common::Error putRemoteFileWithProgress(Session& s, const std::string& url, const std::string& upPath) {
  if (s.dryRun) {
    if (IsVerbose.load()) Print("put " + url + " to " + upPath + kDryRunMark);
    return {};
  }
  // The same transport as the service client, not a second HTTP stack.
  auto http = nimbra::newCurlHTTPClient();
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
  WrappedReader body(resp.body.get(), bar.get());
  nimbra::PutObjectConfig cfg;
  cfg.Path = upPath;
  cfg.Reader = &body;
  cfg.headers = nimbra::Headers{{"Content-Length", std::to_string(length)}};
  if (auto err = s.updriver->Put(cfg)) PrintErrorAndExit("put file error: %v", err);
  resp.body->close();
  return {};
}

// A worker stops at its first failure; the others finish the list. Files
// that no worker was left to take are named too. False when a file failed.
bool putFilesWitchProgress(Session& s, const std::vector<UploadedFile>& files, int workers) {
  std::atomic<bool> failed{false};
  std::vector<char> taken(files.size(), 0);  // each index is written by one worker
  TreeFound(int64_t(files.size()));
  // A dry run's lines come in list order.
  common::runPool<size_t>(
      s.dryRun ? 1 : size_t(workers),
      [&](const std::function<bool(size_t)>& submit) {
        for (size_t i = 0; i < files.size(); ++i) {
          if (!submit(i)) break;  // every worker has stopped
        }
      },
      [&](size_t& i) {
        taken[i] = 1;
        const UploadedFile& f = files[i];
        auto err = putFileWithProgress(s, f.LocalPath, f.UpPath, f.LocalInfo);
        TreeDone(bool(err));
        if (err) {
          PrintError("putFileWithProgress error:  %v", err);
          failed = true;
          return false;
        }
        return true;
      });
  size_t left = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (taken[i]) continue;
    PrintError("put %s: not uploaded: every worker stopped after a failure", files[i].LocalPath);
    ++left;
  }
  if (left > 0) {
    PrintError("upload: %d of %d files were not sent: every worker stopped after a failure", left, files.size());
  }
  return !failed.load();
}

// Every entry is tried; a failed one is reported and the others go on.
// False when an entry failed.
bool putDir(Session& s, const std::string& localDir, const std::string& upPath, int workers) {
  std::atomic<bool> failed{false};
  const auto report = [&](const std::string& path, const common::Error& err) {
    PrintError("put %s: %v", path, err);
    failed = true;
  };
  // A dry run's lines come in walk order.
  common::runPool<WalkEntry>(
      s.dryRun ? 1 : size_t(workers),
      [&](const std::function<bool(WalkEntry)>& submit) {
        std::string refused;  // a directory not sent, with a "/" after it
        walk(localDir, s.filter, [&](const std::string& path, const common::FileStat& info, const common::Error& err) {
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
          if (!s.dryRun) {
            err = s.updriver->Mkdir(remote);
            if (err) TreeFailure();
          } else if (IsVerbose.load()) {
            Print("mkdir " + remote + kDryRunMark);
          }
        } else {
          err = putFileWithProgress(s, e.fpath, remote, e.fInfo);
          // Counted as found by the walk only when it was a file then.
          if (!e.fInfo.is_dir) TreeDone(bool(err));
        }
        if (err) report(e.fpath, err);
        return true;
      });
  return !failed.load();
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
    const int hi = i + 2 < raw.size() ? common::hexDigitValue(raw[i + 1]) : -1;
    const int lo = hi >= 0 ? common::hexDigitValue(raw[i + 2]) : -1;
    if (lo < 0) return std::nullopt;  // a broken escape is no URL
    w.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return w;
}

}  // namespace

void Session::Put(const std::string& localPath, const std::string& upPath, int workers) {
  uploads.partWorkers = workers;
  uploads.buffers = nimbra::PartBuffers::make(size_t(workers) + 1);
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
    if (auto err = putRemoteFileWithProgress(*this, localPath, remote)) PrintErrorAndExit("%s", err);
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
    TreeProgressScope overall(!dryRun);
    if (!putDir(*this, localPath, remote, workers)) detail::exitFailure();
    return;
  }

  const std::string remote = namesDir ? lp::join({target, lp::base(localPath)}) : target;
  if (!common::validUTF8(remote)) PrintErrorAndExit("put %s: %s", localPath, common::kNotUTF8Name);
  if (auto err = putFileWithProgress(*this, localPath, remote, local.value)) PrintErrorAndExit("%s", err);
}

void Session::Upload(const std::vector<std::string>& localPaths, const std::string& upPath, int workers) {
  uploads.partWorkers = workers;
  uploads.buffers = nimbra::PartBuffers::make(size_t(workers) + 1);
  const std::string target = AbsPath(upPath);
  auto info = updriver->GetInfo(target);
  if (!info.err && !info.value.IsDir) PrintErrorAndExit("upload: %s: Not a directory", target);

  // Everything is examined before anything is sent.
  std::vector<std::string> dirs;
  std::vector<UploadedFile> files;
  bool ok = true;
  for (const auto& path : localPaths) {
    auto st = common::statPath(path);
    if (st.err) PrintErrorAndExit("%s", st.err);
    const std::string remote = lp::join({target, lp::base(path)});
    if (!common::validUTF8(remote)) {
      PrintError("put %s: %s", path, common::kNotUTF8Name);
      ok = false;
    } else if (st.value.is_dir) {
      dirs.push_back(path);
    } else {
      files.push_back(UploadedFile{-1, path, remote, st.value});
    }
  }
  // One overall line for everything of the command, when it is more than a file.
  std::optional<TreeProgressScope> overall;
  if (!dirs.empty() || files.size() > 1) overall.emplace(!dryRun);
  for (const auto& dir : dirs) ok = putDir(*this, dir, lp::join({target, lp::base(dir)}), workers) && ok;
  ok = putFilesWitchProgress(*this, files, workers) && ok;
  if (!ok) detail::exitFailure();
}

}  // namespace tesk
