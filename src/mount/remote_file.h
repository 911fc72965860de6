// Reading one version of a remote object by ranges: the blocks a read
// needs are fetched on the reading thread, and a reader that goes forward
// gets a read-ahead window that doubles with every read in sequence, fetched
// as ranges on the read-ahead workers. Every answer must come from the
// version seen when the file was opened: a changed size, time or digest
// fails the read with EIO instead of mixing versions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pool.h"

namespace nimbra {
class Nimbra;
struct Response;
}  // namespace nimbra

namespace mount {

class Block;
class BlockCache;

// What a random read fetches at least. A smaller block makes random reads
// faster and long ones slower (each block has its own bookkeeping): of 64,
// 128 and 256 KiB, 128 KiB was the best of both.
inline constexpr int64_t kBlockSize = 128 * 1024;
// The most one read-ahead request asks for.
inline constexpr int64_t kRangeMax = 8 * 1024 * 1024;
// The first read-ahead window; it doubles up to 2 × workers × kRangeMax,
// so that every worker has a range to go on with when it ends one.
inline constexpr int64_t kFirstWindow = 1024 * 1024;
// A reader that jumped must read this much in sequence before it gets a
// window: the kernel's own read-ahead makes every small read look like a
// short sequence.
inline constexpr int64_t kSequenceBeforeAhead = 512 * 1024;

struct Version {
  int64_t size = 0;
  int64_t mtime = 0;  // seconds
  std::string md5;    // empty when the service gave none
};

// True when a ranged answer is bytes start..end (inclusive) of version v:
// status 206, the range and total size asked for, the same time and (when
// both are known) the same digest.
bool answerMatches(const nimbra::Response& resp, int64_t start, int64_t end, const Version& v);

using ReadAheadPool = common::WorkerPool<std::function<void()>>;

struct ReadContext {
  nimbra::Nimbra* client = nullptr;
  BlockCache* cache = nullptr;
  ReadAheadPool* pool = nullptr;
  int workers = 1;
  std::function<void(const std::string&)> log;
};

class RemoteFile : public std::enable_shared_from_this<RemoteFile> {
 public:
  // Made with std::make_shared: read-ahead holds the file while it runs.
  RemoteFile(const ReadContext& ctx, std::string remotePath, Version v);

  // Up to size bytes at off into buf: the count (short only at the end of
  // the object), or -errno.
  int read(char* buf, size_t size, int64_t off);

  const Version& version() const { return version_; }

 private:
  // Fetches blocks first .. first + blocks.size() - 1, all pending and made
  // by the caller, filling each as its bytes arrive.
  void fetch(int64_t first, const std::vector<std::shared_ptr<Block>>& blocks);
  int fetchOnce(int64_t first, const std::vector<std::shared_ptr<Block>>& blocks, size_t* done);
  // Starts read-ahead of the bytes from..to (exclusive).
  void readAhead(int64_t from, int64_t to);
  int64_t blockEnd(int64_t index) const;

  ReadContext ctx_;
  std::string path_;
  std::string key_;  // the block cache's name for this version
  Version version_;
  int64_t blocks_;

  std::mutex mu_;
  int64_t next_ = 0;    // where a read in sequence would start
  int64_t runFrom_ = 0; // where the reads in sequence began
  int64_t window_ = 0;  // bytes read ahead of it
  int64_t ahead_ = 0;   // read-ahead asked up to here
};

}  // namespace mount
