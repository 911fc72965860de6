// The one way a run stops early. Any thread may stop the token, once or many
// times; the first reason given is kept for the thread that owns the run,
// which prints it and exits after joining the others. Whatever blocks and
// must be woken at a stop (a queue, a listing's quit queue, a poll on a
// descriptor) registers a wake-up; waits that only pause use waitFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Idempotent. The first call keeps why (which may be empty) and runs every
  // registered wake-up once, outside the lock.
  void stop(Error why = {}) {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      why_ = std::move(why);
      for (auto& w : wakes_) {
        if (w) wakes.push_back(std::move(w));
      }
      wakes_.clear();
    }
    cv_.notify_all();
    for (auto& w : wakes) w();
  }

  bool stopped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
  }

  // The reason of the first stop; empty when none was given or not stopped.
  Error reason() const {
    std::lock_guard<std::mutex> lk(mu_);
    return why_;
  }

  // Runs wake at the stop, or at once on this thread when already stopped.
  // The wake-up must not block; it may run on any thread that stops. The
  // number returned takes it back (forget) when what it wakes goes away
  // before the token does.
  size_t onStop(std::function<void()> wake) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!stopped_) {
        wakes_.push_back(std::move(wake));
        return wakes_.size();
      }
    }
    wake();
    return 0;
  }

  // Takes back a wake-up that has not run; 0 and repeats do nothing.
  void forget(size_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    if (id > 0 && id <= wakes_.size()) wakes_[id - 1] = nullptr;
  }

  // Pauses for up to d; true when the token is or becomes stopped.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [this] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  Error why_;
  std::vector<std::function<void()>> wakes_;
};

}  // namespace common
