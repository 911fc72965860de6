// The one way a run stops early. Any thread may stop the token, once or many
// times; the first reason given is kept for the thread that owns the run,
// which prints it and exits after joining the others. Whatever blocks and
// must be woken at a stop (a queue, a listing's quit queue, a poll on a
// descriptor) registers a wake-up; waits that only pause use waitFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "common/error.h"

namespace common {

class StopCallback;

class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Idempotent. The first call keeps why (which may be empty) and runs every
  // registered wake-up once, outside the lock, on this thread.
  void stop(Error why = {}) {
    std::unique_lock<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    why_ = std::move(why);
    cv_.notify_all();
    while (!wakes_.empty()) {
      auto it = wakes_.begin();
      running_ = it->first;
      std::function<void()> wake = std::move(it->second);
      wakes_.erase(it);
      lk.unlock();
      wake();
      lk.lock();
      running_ = 0;
      cv_.notify_all();  // a registration ending meanwhile waits for this
    }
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
  // The wake-up must not block, nor end a registration of this token; it
  // may run on any thread that stops. It is taken back when the
  // registration returned goes away, which must be before the token does.
  [[nodiscard]] StopCallback onStop(std::function<void()> wake);

  // Pauses for up to d; true when the token is or becomes stopped.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [this] { return stopped_; });
  }

  // Wake-ups registered and not yet run or taken back.
  size_t registered() const {
    std::lock_guard<std::mutex> lk(mu_);
    return wakes_.size();
  }

 private:
  friend class StopCallback;

  // Takes back a wake-up that has not run. One that is running on another
  // thread is waited for, so that what it wakes outlives it.
  void forget(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    if (wakes_.erase(id) > 0) return;
    cv_.wait(lk, [&] { return running_ != id; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  Error why_;
  // By id, in registration order; an id is never given twice, and a slot
  // taken back is freed.
  std::map<uint64_t, std::function<void()>> wakes_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;  // the wake-up being run by stop, 0 for none
};

// A wake-up registered on a token, taken back when this goes away (or at
// reset); it must go before the token does. Moves, never copies.
class StopCallback {
 public:
  StopCallback() = default;
  StopCallback(StopCallback&& o) noexcept : token_(std::exchange(o.token_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  StopCallback& operator=(StopCallback&& o) noexcept {
    if (this != &o) {
      reset();
      token_ = std::exchange(o.token_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback() { reset(); }

  void reset() {
    if (token_) token_->forget(id_);
    token_ = nullptr;
    id_ = 0;
  }

 private:
  friend class StopToken;
  StopCallback(StopToken* token, uint64_t id) : token_(token), id_(id) {}

  StopToken* token_ = nullptr;
  uint64_t id_ = 0;
};

inline StopCallback StopToken::onStop(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stopped_) {
      const uint64_t id = nextId_++;
      wakes_.emplace(id, std::move(wake));
      return StopCallback(this, id);
    }
  }
  wake();
  return StopCallback();
}

}  // namespace common
