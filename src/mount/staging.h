// The private directory where files written through the mount are kept
// until the service holds them. A staged file that has changed gets a
// record naming its bucket and remote path, written before its first
// change is acknowledged, so that a mount killed before the upload leaves
// enough behind for the next mount of the same directory to send it (a
// crash of the machine itself may lose what its page cache held).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace mount {

class StagedFile {
 public:
  StagedFile(int fd, std::string id, std::string dataPath, std::string recordPath, std::string bucket);
  ~StagedFile();  // closes, and removes both files unless kept
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }
  const std::string& dataPath() const { return dataPath_; }

  // Writes (or rewrites, after a rename) the record that makes the file an
  // upload to finish; it outlives the process once this returns.
  common::Error record(const std::string& remotePath);
  // The service holds the bytes: the record goes, the data stays while open.
  void forgetRecord();
  bool recorded() const { return recorded_; }
  // Leaves both files in place when destroyed (an upload that failed).
  void keep() { keep_ = true; }

 private:
  int fd_;
  std::string id_, dataPath_, recordPath_, bucket_;
  bool recorded_ = false;
  bool keep_ = false;
};

class Staging {
 public:
  // The staging area below cacheDir (both made 0700 and checked as a state
  // directory), locked against a second mount using it at the same time.
  static common::Result<std::unique_ptr<Staging>> open(const std::string& cacheDir, const std::string& bucket);
  ~Staging();

  // A new empty data file (0600), without a record.
  common::Result<std::unique_ptr<StagedFile>> create();

  // Files of this bucket an earlier mount left with a record; data files
  // without one (copies never changed) are removed.
  struct Leftover {
    std::string remotePath;
    std::unique_ptr<StagedFile> file;
  };
  std::vector<Leftover> leftovers();

  const std::string& dir() const { return dir_; }

 private:
  Staging(std::string dir, std::string bucket, int lockFd) : dir_(std::move(dir)), bucket_(std::move(bucket)), lockFd_(lockFd) {}
  std::string dir_, bucket_;
  int lockFd_;
};

}  // namespace mount
