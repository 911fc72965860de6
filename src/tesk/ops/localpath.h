// Local paths made from names that a remote listing gave, and the directory
// that a download writes into.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace tesk {

// dir joined with a relative name (slash-separated), or false when the
// result would not lie strictly inside dir: an empty, absolute or "."/".."
// element name, or one that holds a NUL byte. Nothing may be written for
// such a name.
bool confinedJoin(const std::string& dir, const std::string& name, std::string* out);

// A local path refused for where it leads (out of the target, or a link in
// a file's place): that entry alone is given up and nothing is written for
// it.
common::Error refusal(std::string text);
bool isRefusal(const common::Error& err);

// An open directory below a LocalTarget; closes it unless it is the
// target's own.
class LocalDir {
 public:
  LocalDir() = default;
  LocalDir(int fd, bool owned) : fd_(fd), owned_(owned) {}
  LocalDir(LocalDir&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.owned_ = false; }
  LocalDir& operator=(LocalDir&& o) noexcept;
  LocalDir(const LocalDir&) = delete;
  LocalDir& operator=(const LocalDir&) = delete;
  ~LocalDir();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// The directory a download writes into, opened once. Every directory that
// it opens or creates below itself lies inside it once links are resolved:
// a link on the way is followed only when its destination is inside, so a
// link planted in the tree cannot lead a write elsewhere. Safe for
// concurrent use.
class LocalTarget {
 public:
  // Opens dir, links followed (the user named it); with create, dir and its
  // missing parents are made first (0755).
  static common::Result<std::unique_ptr<LocalTarget>> open(const std::string& dir, bool create);
  // A target that is only named, for a run that writes nothing (a dry run):
  // it has its path and no directory; openDir on it fails.
  static std::unique_ptr<LocalTarget> unopened(const std::string& dir);
  LocalTarget(const LocalTarget&) = delete;
  LocalTarget& operator=(const LocalTarget&) = delete;
  ~LocalTarget();

  // The path as given, for messages.
  const std::string& path() const { return path_; }

  // The directory rel below the target: slash-separated elements, each one
  // name (common::isNameElement; others are refused), and "" for the
  // target itself. Missing directories
  // are created (0755) when create is set.
  common::Result<LocalDir> openDir(const std::string& rel, bool create) const;

 private:
  LocalTarget(int fd, std::string path, dev_t dev, ino_t ino) : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  // True when the directory fd is the target or lies below it.
  bool contains(int fd) const;

  int fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// Creates path and its missing parents with the given bits, links followed.
common::Error mkdirAll(const std::string& path, mode_t mode);

}  // namespace tesk
