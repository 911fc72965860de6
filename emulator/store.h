// Objects on disk. An object BUCKET/a/b.txt is the plain file ROOT/BUCKET/a/b.txt
// and a remote directory is a plain directory, so fixtures can be dropped in
// directly. What a plain file cannot carry (the content type given at upload,
// the digest, user metadata) lives in a sidecar under ROOT/.nimbra-meta,
// which is only trusted while size and modification time still match.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct ObjectInfo {
  bool exists = false;
  bool isDir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds
  int64_t mtimeNs = 0;
  std::string contentType;  // files only
  std::string md5;          // files only; filled by Store::info when asked
  std::map<std::string, std::string> meta;  // "x-nimbra-meta-..." (lower case) -> value
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string contentType;
};

// What a new object carries besides its bytes.
struct NewObjectMeta {
  std::string contentType;  // empty: from the extension
  std::string md5;          // digest of the bytes as written
  std::map<std::string, std::string> meta;
};

class Store {
 public:
  explicit Store(std::string root);

  const std::string& root() const { return root_; }
  bool ensureBucket(const std::string& bucket);

  // key: "/" or "/a/b.txt" (decoded, no "." or ".." segments).
  std::string objectPath(const std::string& bucket, const std::string& key) const;
  // Whether the object's path stays inside the root once links are resolved
  // (up to its longest existing prefix); a dangling link is never inside.
  bool confined(const std::string& bucket, const std::string& key) const;
  ObjectInfo info(const std::string& bucket, const std::string& key, bool wantMd5);

  // A fresh file for an upload, on the same file system as the objects.
  std::string tempPath();
  // Moves a finished temporary file into place. Returns "" or an error kind:
  // "conflict" (a parent is a file or the target a directory), "io".
  std::string commit(const std::string& tmp, const std::string& bucket, const std::string& key,
                     const NewObjectMeta& m);

  std::string mkdir(const std::string& bucket, const std::string& key);  // "", "conflict", "io"
  std::string remove(const std::string& bucket, const std::string& key);  // "", "io"
  std::string move(const std::string& bucket, const std::string& src, const std::string& dst);
  std::string copy(const std::string& bucket, const std::string& src, const std::string& dst,
                   const std::optional<std::map<std::string, std::string>>& meta);
  // Records a digest computed after the commit, if the object is still the
  // one that was committed (same file, size and time); false otherwise.
  bool recordMd5(const std::string& bucket, const std::string& key, uint64_t dev, uint64_t ino, int64_t size,
                 int64_t mtimeNs, const std::string& md5);
  // Replaces the user metadata of a file.
  std::string setMeta(const std::string& bucket, const std::string& key,
                      const std::map<std::string, std::string>& meta);

  // The direct entries in ascending byte order of names; only names and
  // kinds are filled (cheap for large directories).
  std::optional<std::vector<DirEntry>> list(const std::string& bucket, const std::string& key);
  // Fills size, time and type of one entry of list(); false if it vanished.
  bool describe(const std::string& bucket, const std::string& dirKey, DirEntry& e);
  // The bytes of the files in a bucket: a running total, exact for what
  // goes through the store; a bucket is walked once, when first asked.
  int64_t usage(const std::string& bucket);
  // Walks the counted buckets again (files changed by hand); their totals.
  std::map<std::string, int64_t> recount();

  static std::string typeFromName(const std::string& name);

 private:
  std::string metaPath(const std::string& bucket, const std::string& key) const;
  std::optional<nlohmann::json> readSidecar(const std::string& bucket, const std::string& key,
                                            int64_t size, int64_t mtimeNs);
  bool writeSidecar(const std::string& bucket, const std::string& key, const nlohmann::json& j);
  void dropSidecar(const std::string& bucket, const std::string& key);
  std::string fileMd5(const std::string& path, int64_t size, int64_t mtimeNs);
  int64_t walkUsage(const std::string& bucket);
  void adjustUsage(const std::string& bucket, int64_t delta);  // usageMu_ held

  std::string root_;
  std::mutex mu_;  // md5 cache and sidecar writes
  struct CachedMd5 {
    int64_t size, mtimeNs;
    std::string md5;
  };
  std::map<std::string, CachedMd5> md5Cache_;
  uint64_t tmpSeq_ = 0;
  // Held around each change of a bucket's files and its count, so that
  // totals stay exact under parallel writes of one name.
  std::mutex usageMu_;
  std::map<std::string, int64_t> usage_;
};

}  // namespace emu
