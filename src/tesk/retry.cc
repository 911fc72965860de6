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

void growingRandomPause(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> seconds(5, 59);
  std::this_thread::sleep_for(std::chrono::seconds(int64_t(attempt) * seconds(rng)));
}

}  // namespace tesk
