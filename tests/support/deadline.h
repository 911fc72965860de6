// Bounded waits for tests: a fault (a close that wakes nobody, a page asked
// for again, a peer waiting for bytes that never come) fails the test at
// once instead of hanging it until the ctest timeout.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/channel.h"

namespace testsupport {

// Long enough for a loaded machine and a sanitizer build, short next to
// the per-test timeout.
inline constexpr std::chrono::seconds kWaitLimit{20};

// One value from ch, or nullopt once it is closed and drained; a channel
// still open and empty after limit fails the test and gives nullopt.
template <class T>
std::optional<T> recvWithin(common::Channel<T>& ch, std::chrono::milliseconds limit = kWaitLimit) {
  T v{};
  switch (ch.recv_for(limit, &v)) {
    case common::PollState::Value:
      return v;
    case common::PollState::Closed:
      return std::nullopt;
    default:
      ADD_FAILURE() << "no value and no close within " << limit.count() << " ms";
      return std::nullopt;
  }
}

// The result of f once ready. A future that is not ready within limit
// would block its destructor as well, so the test program ends at once
// with the reason instead of hanging.
template <class T>
T finishWithin(std::future<T>& f, const std::string& what, std::chrono::milliseconds limit = kWaitLimit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  return f.get();
}

// Waits until done() holds, looking again every millisecond: the state a
// test goes on from, instead of a pause that hopes it came. False (and a
// test failure naming what) when it did not within limit.
template <class Pred>
bool waitUntil(Pred done, const std::string& what, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
