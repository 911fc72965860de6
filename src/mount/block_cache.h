// The blocks of remote files read through the mount, kept in memory up to a
// byte limit, the least recently used dropped first. A block is made
// pending by whoever fetches it, and every reader that needs it meanwhile
// waits for that one fetch instead of starting its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mount {

class Block {
 public:
  enum class State { Pending, Ready, Failed };

  // Waits until the block is no longer pending, at most until deadline;
  // false when it still is.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  State state() const;
  // The errno of a failed fetch.
  int error() const;
  const std::string& data() const { return data_; }  // once Ready

  void setReady(std::string data);
  void setFailed(int err);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  int err_ = 0;
  std::string data_;
};

class BlockCache {
 public:
  explicit BlockCache(int64_t limitBytes) : limit_(limitBytes) {}

  // The block index of file (a name for one version of one object): the one
  // held, or a new pending one that the caller must fetch (*created).
  std::shared_ptr<Block> acquire(const std::string& file, int64_t index, bool* created);
  // The block when held (ready or pending), else null; no new block.
  std::shared_ptr<Block> find(const std::string& file, int64_t index);
  // A fetched block's bytes count against the limit from now on; the
  // oldest ready blocks go when it is passed.
  void filled(int64_t bytes);
  // Forgets a block (a failed fetch), so that a later read tries again.
  void drop(const std::string& file, int64_t index);

  int64_t heldBytes() const;

 private:
  struct Slot {
    std::shared_ptr<Block> block;
    std::list<std::string>::iterator lru;
  };
  static std::string keyOf(const std::string& file, int64_t index);
  void evictLocked();

  const int64_t limit_;
  mutable std::mutex mu_;
  int64_t held_ = 0;
  std::list<std::string> lru_;  // most recent first
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace mount
