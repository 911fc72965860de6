/*
 * Repeats a piece of work until it succeeds, its error rules out another try, or the tries run
 * out. Both loops leave the waiting to the caller's pause; growingRandomPause is one such wait,
 * scaled by a unit such as retryPauseUnit reads from the environment.
 */
#include "tesk/ops/retry.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "common/try_number.h"

namespace tesk {

common::Error retryAttempts(int tries, const std::function<common::Error()>& attempt,
                            const std::function<bool(const common::Error&)>& settled,
                            const std::function<bool(const common::Error&)>& hopeless,
                            const std::function<void(int)>& pause) {
  common::Error last;
  for (int n = 1; n <= tries; ++n) {
    const common::TryNumber tryNumber(n);
    last = attempt();
    if (!last || settled(last)) return {};
    if (hopeless(last)) return last;
    pause(n);
  }
  return last;
}

common::Error retryTransient(int tries, const std::function<common::Error()>& attempt,
                             const std::function<bool(const common::Error&)>& again,
                             const std::function<void(int)>& pause) {
  common::Error last;
  for (int n = 1; n <= tries; ++n) {
    const common::TryNumber tryNumber(n);
    last = attempt();
    // The last try returns before again is asked. With tries below 1 nothing runs and the empty
    // error reads as success.
    if (!last || n == tries || !again(last)) return last;
    pause(n);
  }
  return last;
}

void growingRandomPause(int attempt, std::chrono::milliseconds unit) {
  // Each thread seeds its own generator once, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> units(5, 59);
  // Attempt 2 with a draw of 30 and a one-second unit sleeps 60 seconds.
  std::this_thread::sleep_for(unit * (int64_t(attempt) * units(rng)));
}

std::chrono::milliseconds retryPauseUnit() {
  // A whole number of milliseconds; anything else keeps the second.
  if (const char* v = std::getenv("TESK_RETRY_UNIT_MS"); v && *v) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
    // The end test turns down text such as "5s"; 0 is accepted and removes the wait.
    if (ec == std::errc() && *end == '\0' && ms >= 0 && ms <= 60000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(1);
}

}  // namespace tesk
