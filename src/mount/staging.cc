/*
 * Keeps files on local disk between a write and its upload, as a data file plus a small record
 * file sharing one id. The record is what marks data as unsent: without one, the data is
 * disposable. Opening the area takes a lock, create() then hands out data files, and each file's
 * destructor removes its pair unless told to keep it. leftovers() turns the pairs of an earlier
 * process back into live objects. Call it before create(), because it deletes data files that have
 * no record yet.
 */
#include "mount/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include "common/io.h"
#include "common/state_dir.h"

namespace mount {

namespace {

constexpr const char* kRecordHead = "tesk staged file\n";
constexpr const char* kDataSuffix = ".data";
constexpr const char* kRecordSuffix = ".path";

std::string newId() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32);
  char buf[64];
  // Salt and pid set processes apart and the counter sets calls within one apart. The longest
  // result, 16 + 1 + 10 + 1 + 20 characters, fits the buffer.
  std::snprintf(buf, sizeof buf, "%016llx-%d-%llu", (unsigned long long)salt, int(::getpid()),
                (unsigned long long)++counter);
  return buf;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

StagedFile::StagedFile(int fd, std::string id, std::string dataPath, std::string recordPath, std::string bucket)
    : fd_(fd), id_(std::move(id)), dataPath_(std::move(dataPath)), recordPath_(std::move(recordPath)),
      bucket_(std::move(bucket)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (keep_) return;
  // The record goes first: a process killed between the two unlinks leaves data without a record,
  // which leftovers() sweeps up. A lone record would stay, since that scan starts from data files.
  if (recorded_) ::unlink(recordPath_.c_str());
  ::unlink(dataPath_.c_str());
}

common::Error StagedFile::record(const std::string& remotePath) {
  // Written whole and renamed into place, so a process killed at any point
  // leaves either no record or a complete one. It guards against the end
  // of the process, not of the machine: no fsync, which would cost more
  // than the upload of a small file.
  const std::string tmp = recordPath_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::sysError("open", tmp, errno);
  // For bucket "photos" and path "/a/b" this is the head line, "photos\n", then "/a/b" with no
  // line end. The path runs to the end of the file, so it may itself contain line feeds.
  const std::string body = kRecordHead + bucket_ + "\n" + remotePath;
  int rc = common::writeAll(fd, body.data(), body.size());
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(tmp.c_str(), recordPath_.c_str()) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return common::sysError("write", recordPath_, rc);
  }
  recorded_ = true;
  return {};
}

void StagedFile::forgetRecord() {
  if (recorded_) ::unlink(recordPath_.c_str());
  recorded_ = false;
}

common::Result<std::unique_ptr<Staging>> Staging::open(const std::string& cacheDir, const std::string& bucket) {
  if (common::Error err = common::ensureStateDir(cacheDir)) return {nullptr, err};
  const std::string dir = cacheDir + "/staged";
  if (common::Error err = common::ensureStateDir(dir)) return {nullptr, err};
  const std::string lock = dir + "/.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, common::sysError("open", lock, errno)};
  // The lock belongs to this descriptor and ends when it is closed, by the destructor or by the
  // end of the process. The .lock file itself stays behind and has no meaning alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return {nullptr, common::newError("cache directory " + cacheDir + " is in use by another running mount")};
  }
  return {std::unique_ptr<Staging>(new Staging(dir, bucket, fd)), {}};
}

Staging::~Staging() { ::close(lockFd_); }

common::Result<std::unique_ptr<StagedFile>> Staging::create() {
  const std::string id = newId();
  const std::string data = dir_ + "/" + id + kDataSuffix;
  const int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, common::sysError("create", data, errno)};
  return {std::make_unique<StagedFile>(fd, id, data, dir_ + "/" + id + kRecordSuffix, bucket_), {}};
}

std::vector<Staging::Leftover> Staging::leftovers() {
  std::vector<Leftover> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;
  // Names are collected first because the loop below removes and renames entries in this same
  // directory.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    if (endsWith(name, ".tmp")) {
      ::unlink((dir_ + "/" + name).c_str());
      continue;
    }
    if (!endsWith(name, kDataSuffix)) continue;
    const std::string id = name.substr(0, name.size() - std::string(kDataSuffix).size());
    const std::string data = dir_ + "/" + name, rec = dir_ + "/" + id + kRecordSuffix;
    std::string body;
    bool hasRecord = false;
    if (auto f = common::File::open(rec, O_RDONLY | O_NOFOLLOW); !f.err) {
      auto all = common::readAll(*f.value);
      hasRecord = !all.err;
      body = std::move(all.value);
    }
    if (!hasRecord) {
      ::unlink(data.c_str());  // a copy fetched for reading or never changed
      continue;
    }
    // The line feed after the bucket keeps "photo" from matching a record of "photos".
    const std::string head = kRecordHead + bucket_ + "\n";
    if (body.rfind(kRecordHead, 0) != 0) continue;  // not ours to judge: left alone
    if (body.rfind(head, 0) != 0) continue;          // another bucket's
    const int fd = ::open(data.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    auto f = std::make_unique<StagedFile>(fd, id, data, rec, bucket_);
    // Rewriting the same path sets recorded_ on the new object, so its destructor or
    // forgetRecord() also removes the record. If that fails, keep() leaves the pair for a later
    // mount.
    if (common::Error err = f->record(body.substr(head.size()))) {
      f->keep();
      continue;
    }
    out.push_back(Leftover{body.substr(head.size()), std::move(f)});
  }
  return out;
}

}  // namespace mount
