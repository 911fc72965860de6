/*
 * Keeps resume records in an ordered map guarded by one mutex that each method takes. Get hands
 * back a copy, so no reference into the map outlives the lock.
 */
#include "memory_recorder.h"

#include <chrono>

namespace nimbra {

void MemoryRecorder::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.erase(key);
}

std::optional<BreakPointConfig> MemoryRecorder::Get(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void MemoryRecorder::Set(const std::string& key, const BreakPointConfig& record) {
  std::lock_guard<std::mutex> lk(mu_);
  records_[key] = record;
}

void MemoryRecorder::TimedClearance() {
  const auto cutoff =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
      std::chrono::hours(24);
  std::lock_guard<std::mutex> lk(mu_);
  ++clearances_;
  for (auto it = records_.begin(); it != records_.end();) {
    // erase returns the following iterator, which keeps the loop valid while it removes. The test
    // is strict: a record exactly 24 hours old stays.
    if (it->second.LastTime < cutoff)
      it = records_.erase(it);
    else
      ++it;
  }
}

size_t MemoryRecorder::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_.size();
}

int MemoryRecorder::clearances() const {
  std::lock_guard<std::mutex> lk(mu_);
  return clearances_;
}

}  // namespace nimbra
