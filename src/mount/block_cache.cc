/*
 * Shares fetched blocks between readers and evicts them by recency. A block from acquire starts
 * Pending; setReady or setFailed ends that and wakes the waiters, and filled then adds its size to
 * the total. slots_ and lru_ change together under the cache lock, each slot keeping its key's
 * place in the list. Where both locks are needed, the cache's is taken before the block's.
 */
#include "mount/block_cache.h"

namespace mount {

bool Block::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return state_ != State::Pending; });
}

Block::State Block::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

int Block::error() const {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

void Block::setReady(std::string data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stored before the state turns Ready, so a reader that has seen Ready can use data(), which
    // takes no lock.
    data_ = std::move(data);
    state_ = State::Ready;
  }
  cv_.notify_all();
}

void Block::setFailed(int err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    err_ = err;
    state_ = State::Failed;
  }
  cv_.notify_all();
}

std::string BlockCache::keyOf(const std::string& file, int64_t index) {
  std::string k = file;
  // The NUL keeps name and number apart: without it, block 2 of "a1" and block 12 of "a" would
  // share the key "a12".
  k.push_back('\0');
  k += std::to_string(index);
  return k;
}

std::shared_ptr<Block> BlockCache::acquire(const std::string& file, int64_t index, bool* created) {
  const std::string k = keyOf(file, index);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = slots_.find(k);
  if (it != slots_.end()) {
    // splice moves the node without invalidating the iterator kept in the slot.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    *created = false;
    return it->second.block;
  }
  lru_.push_front(k);
  auto b = std::make_shared<Block>();
  slots_.emplace(k, Slot{b, lru_.begin()});
  *created = true;
  return b;
}

std::shared_ptr<Block> BlockCache::find(const std::string& file, int64_t index) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = slots_.find(keyOf(file, index));
  if (it == slots_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.block;
}

void BlockCache::filled(int64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ += bytes;
  evictLocked();
}

void BlockCache::drop(const std::string& file, int64_t index) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = slots_.find(keyOf(file, index));
  if (it == slots_.end()) return;
  // The total stays right only if filled was given this same data size.
  if (it->second.block->state() == Block::State::Ready) held_ -= int64_t(it->second.block->data().size());
  lru_.erase(it->second.lru);
  slots_.erase(it);
}

int64_t BlockCache::heldBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

void BlockCache::evictLocked() {
  // Pending blocks stay: a fetch is filling them and readers wait on them.
  auto it = lru_.end();
  // Goes from the oldest towards the newest; erase returns the node after the removed one, so the
  // next step back lands on its more recent neighbour.
  while (held_ > limit_ && it != lru_.begin()) {
    --it;
    auto slot = slots_.find(*it);
    if (slot->second.block->state() != Block::State::Ready) continue;
    held_ -= int64_t(slot->second.block->data().size());
    // A reader still holding the block keeps its bytes alive after this.
    slots_.erase(slot);
    it = lru_.erase(it);
  }
}

}  // namespace mount
