/*
 * Sleeps the calling thread for a doubling base plus jitter from a per-thread generator.
 */
#include "common/backoff.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>

namespace common {

void doublingPause(int attempt, std::chrono::milliseconds unit) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, std::max<int64_t>(unit.count() * 1000 - 1, 0));
  // attempt starts at 1; the shift stops at 20. Attempt 3 of 100 ms gives 400 ms.
  const auto base = std::chrono::microseconds(unit) * (int64_t(1) << std::min(attempt - 1, 20));
  std::this_thread::sleep_for(base + std::chrono::microseconds(jitter(rng)));
}

}  // namespace common
