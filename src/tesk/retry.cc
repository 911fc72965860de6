#include "tesk/retry.h"

#include <chrono>
#include <random>
#include <thread>

namespace tesk {

common::Error retryAttempts(int tries, const std::function<common::Error()>& attempt,
                            const std::function<bool(const common::Error&)>& settled,
                            const std::function<void(int)>& pause) {
  common::Error last;
  for (int n = 1; n <= tries; ++n) {
    last = attempt();
    if (!last || settled(last)) return {};
    pause(n);
  }
  return last;
}

// Tenths of a second, not whole seconds: ten failed attempts of 5 to 59 s
// each would stall a download of a failing service for up to 54 minutes
// without a word; this way it reports the failure within half a minute.
void growingRandomPause(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> tenths(1, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(attempt) * tenths(rng) * 100));
}

}  // namespace tesk
