// One budget of bytes per second that any number of transfers draw on at
// once: a token bucket. Bytes are paid for before they move, so however many
// threads share it, the bytes let through by time t never exceed a small
// burst plus rate × t.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace common {

class RateLimiter {
 public:
  // bytesPerSecond at least 1.
  explicit RateLimiter(int64_t bytesPerSecond);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  int64_t rate() const { return rate_; }
  // The most one call should pay for at once: a twentieth of a second's
  // budget (1 KiB to 256 KiB), so that pauses stay short and the
  // transfers that share the budget take turns.
  size_t quantum() const { return quantum_; }
  // Pays for n bytes, pausing the calling thread until the budget allows
  // them. The budget is shared fairly: each call queues behind what earlier
  // calls took.
  void take(size_t n);
  // Bytes paid for so far, by every call together.
  int64_t taken() const { return taken_; }

 private:
  using Clock = std::chrono::steady_clock;
  const int64_t rate_;
  const size_t quantum_;
  const double burst_;  // bytes that may go at once after a quiet spell
  std::mutex mu_;
  double tokens_;  // negative: owed by calls still pausing
  Clock::time_point last_;
  std::atomic<int64_t> taken_{0};
};

// A rate as users write it: a number of bytes per second with an optional
// fraction and an optional K, M or G (powers of 1024, either case), as
// "512K", "10M", "1.5G". nullopt for anything else; 0 means no limit.
std::optional<int64_t> parseByteRate(const std::string& text);

}  // namespace common
