#include "tesk/ops/self_upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "common/channel.h"
#include "common/io.h"
#include "nimbra/http.h"
#include "tesk/front/console.h"
#include "tesk/front/platform.h"
#include "tesk/state/session.h"

namespace tesk {

// Small answers are read up to these bounds, never whole.
constexpr size_t kMaxVersionFile = 1024;
constexpr size_t kMaxVersionName = 64;
constexpr size_t kMaxDigestFile = 4096;
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kSha256Hex = 64;

static std::string setting(const char* name, const char* builtIn) {
  const char* v = std::getenv(name);
  return v && *v ? v : builtIn;
}

static nimbra::HTTPClient& http() {
  static const std::shared_ptr<nimbra::HTTPClient> client = nimbra::newCurlHTTPClient({.limiter = runBandwidth()});
  return *client;
}

static common::Result<std::unique_ptr<nimbra::Response>> get(const std::string& url) {
  nimbra::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  return http().send(req);
}

// At most limit bytes of a body, which is closed after; *more tells whether
// the body went on.
static common::Result<std::string> readSmall(nimbra::Body& body, size_t limit, bool* more = nullptr) {
  common::LimitedReader head(&body, int64_t(limit) + 1);
  auto text = common::readAll(head);
  body.close();
  if (more) *more = text.value.size() > limit;
  if (text.value.size() > limit) text.value.resize(limit);
  return text;
}

static bool isVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '_' || c == '+';
}

static bool isSpaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

static std::string trimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpaceOrNewline(s[b])) ++b;
  while (e > b && isSpaceOrNewline(s[e - 1])) --e;
  return s.substr(b, e - b);
}

static bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "Download %s %d: %s" of an answer other than 200, with a bounded part of
// its body.
static common::Error refused(const std::string& url, nimbra::Response& resp) {
  auto body = readSmall(*resp.body, kMaxErrorBody);
  return common::newError("Download " + url + " " + std::to_string(resp.StatusCode) + ": " + body.value);
}

// Passes bytes on to a file and keeps their SHA-256 digest: what is checked
// is exactly what was written, with no second read by path. The digest is
// made on a thread of its own from copies of what was written, so that it
// overlaps the download instead of following it.
class HashingWriter : public common::Writer {
 public:
  explicit HashingWriter(common::File* out)
      : out_(out), chunks_(kHashQueue), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    // The chunk buffers go round between the two threads, allocated once.
    for (size_t i = 0; i < kHashQueue; ++i) spare_.send(std::string());
    hasher_ = std::thread([this] {
      while (auto chunk = chunks_.recv()) {
        if (ok_) EVP_DigestUpdate(ctx_.get(), chunk->data(), chunk->size());
        spare_.send(std::move(*chunk));
      }
    });
  }
  ~HashingWriter() override { finish(); }

  common::Error write(const char* buf, size_t n) override {
    if (!ok_) return common::newError("SHA-256 unavailable");
    if (auto err = out_->write(buf, n)) return err;
    // Handed over in large pieces: one hand-over per small read would cost
    // more than the digest.
    cur_.append(buf, n);
    if (cur_.size() >= kChunk) handOver();
    // Writeback starts as the download goes, so the final sync has little
    // left to wait for. Only a hint: the sync is what counts.
    written_ += int64_t(n);
    if (written_ - flushed_ >= kWritebackStep) {
      ::sync_file_range(out_->fd(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    return {};
  }

  // Lower-case hex of the digest of everything written.
  common::Result<std::string> hex() {
    finish();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {"", common::newError("SHA-256 unavailable")};
    return {common::hexLower(md, len), {}};
  }

 private:
  // Chunks waiting for the digest: a bound on memory, a few MiB at most.
  static constexpr size_t kHashQueue = 4;
  static constexpr size_t kChunk = 1 << 20;
  static constexpr int64_t kWritebackStep = 8 << 20;

  void handOver() {
    chunks_.send(std::move(cur_));
    cur_ = spare_.recv().value_or(std::string());
    cur_.clear();
  }

  void finish() {
    if (!cur_.empty() && !chunks_.closed()) handOver();
    chunks_.close();
    if (hasher_.joinable()) hasher_.join();
  }

  common::File* out_;
  int64_t written_ = 0, flushed_ = 0;
  common::Channel<std::string> chunks_, spare_{kHashQueue};
  std::string cur_;  // bytes written, not yet handed over
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
  std::thread hasher_;
};

// The published digest of version's executable: 64 lower-case hex digits,
// optionally followed by blanks and a file name.
static common::Result<std::string> publishedSHA256(const std::string& version) {
  const std::string url = binURL(version) + ".sha256";
  auto r = get(url);
  if (r.err) return {"", common::wrapError("Download " + url, r.err)};
  if (r.value->StatusCode != 200) return {"", refused(url, *r.value)};
  // A list of digests may follow; only the first line counts.
  auto text = readSmall(*r.value->body, kMaxDigestFile);
  if (text.err) return {"", common::newError("Download " + url + ": copy " + text.err.text())};
  const std::string& t = text.value;
  bool ok = t.size() >= kSha256Hex && (t.size() == kSha256Hex || isSpaceOrNewline(t[kSha256Hex]));
  for (size_t i = 0; ok && i < kSha256Hex; ++i) ok = isLowerHex(t[i]);
  if (!ok) return {"", common::newError("Digest " + url + ": not a SHA-256 digest (64 lower-case hex digits)")};
  return {t.substr(0, kSha256Hex), {}};
}

common::Error checkDigest(const std::string& version, const std::string& written) {
  auto published = publishedSHA256(version);
  if (published.err) return published.err;
  if (written != published.value)
    return common::newError("Verify " + binURL(version) + ": SHA-256 " + written +
                            " of the download does not match the published " + published.value);
  return {};
}

std::string executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    buf.resize(buf.size() * 2);
  }
}

std::string versionURL() { return setting("TESK_VERSION_URL", kDefaultVersionURL); }

std::string binURL(const std::string& version) {
  std::string base = setting("TESK_DOWNLOAD_URL", kDefaultDownloadURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/softwares/tesk/tesk-" + kOS + "-" + kArch + "-" + version;
}

common::Result<std::string> GetLatestVersion() {
  const std::string url = versionURL();
  auto r = get(url);
  if (r.err) return {"", common::wrapError("GetVersion", r.err)};
  bool more = false;
  auto text = readSmall(*r.value->body, kMaxVersionFile, &more);
  const int status = r.value->StatusCode;
  if (status < 200 || status > 299) return {"", common::newError("Get " + url + ": " + std::to_string(status))};
  // A version file cut short would name another version.
  if (text.err) return {"", common::wrapError("GetVersion", text.err)};
  if (more) return {"", common::newError("Get " + url + ": longer than " + std::to_string(kMaxVersionFile) + " bytes")};
  // The name becomes part of the download address.
  std::string version = trimSpace(text.value);
  bool ok = !version.empty() && version.size() <= kMaxVersionName;
  for (char c : version) ok = ok && isVersionChar(c);
  if (!ok)
    return {"", common::newError("Get " + url +
                                 ": not a version name (1 to 64 letters, digits, \".\", \"-\", \"_\" or \"+\")")};
  return {version, {}};
}

common::Result<std::unique_ptr<common::File>> CreateTemp(const std::string& tmpPath) {
  // A file left by an earlier run, or a link planted at the name, goes
  // first (a link itself, never its target); the new file is this run's
  // own, readable by its owner only until it is checked.
  if (::unlink(tmpPath.c_str()) != 0 && errno != ENOENT)
    return {nullptr, common::newError("Create " + tmpPath + ": " + std::strerror(errno))};
  auto f = common::File::open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (f.err) return {nullptr, common::newError("Create " + tmpPath + ": " + common::reasonText(f.err))};
  return f;
}

common::Result<std::string> DownloadBin(const std::string& version, common::File& out) {
  const std::string url = binURL(version);
  PrintPartial(url);
  auto r = get(url);
  if (r.err) return {"", common::wrapError("Download " + url, r.err)};
  if (r.value->StatusCode != 200) return {"", refused(url, *r.value)};
  HashingWriter hashed(&out);
  common::Error err = common::copy(hashed, *r.value->body);
  r.value->body->close();
  // On disk before it can be renamed over the executable.
  if (!err) err = out.sync();
  if (err) return {"", common::newError("Download " + url + ": copy " + err.text())};
  auto digest = hashed.hex();
  if (digest.err) return {"", common::wrapError("Verify " + url, digest.err)};
  return digest;
}

common::Error ChmodAndRename(common::File& tmp, const std::string& exePath) {
  const std::string& tmpPath = tmp.path();
  if (::fchmod(tmp.fd(), 0755) != 0) return common::sysError("chmod", tmpPath, errno);
  // The name must still be the file that was written and checked.
  struct stat byFd {}, byName {};
  if (::fstat(tmp.fd(), &byFd) != 0) return common::sysError("stat", tmpPath, errno);
  if (::lstat(tmpPath.c_str(), &byName) != 0) return common::sysError("stat", tmpPath, errno);
  if (byFd.st_dev != byName.st_dev || byFd.st_ino != byName.st_ino)
    return common::newError(tmpPath + " was replaced during the upgrade");
  if (auto err = tmp.close()) return err;
  if (::rename(tmpPath.c_str(), exePath.c_str()) != 0) return common::sysError("rename", tmpPath + " " + exePath, errno);
  return {};
}

}  // namespace tesk
