// A bounded first-in first-out channel between threads: send blocks while
// the channel is full, receive blocks while it is empty and open, poll never
// blocks, and close wakes every waiter: later sends fail, receives drain what
// is left and then report the end.
// Capacity 0 is a rendezvous: a send returns only once a receiver took it.
// Every producer/consumer queue of the program is one of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace common {

enum class PollState { Value, Empty, Closed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. Returns false (and drops the value)
  // when the channel is or becomes closed before the value was queued.
  bool send(T value) {
    std::unique_lock<std::mutex> lk(mu_);
    const size_t room = cap_ == 0 ? 1 : cap_;
    Waiting w(waiting_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < room; });
    if (closed_) return false;
    q_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (cap_ == 0) {
      // Rendezvous: wait until this very value has been taken.
      taken_cv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
    }
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(mu_);
    Waiting w(waiting_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    return take(lk);
  }

  // Blocks until a value arrives, then moves up to max queued values to the
  // end of *out under one lock. False once the channel is closed and drained.
  bool recvUpTo(std::vector<T>* out, size_t max) {
    std::unique_lock<std::mutex> lk(mu_);
    Waiting w(waiting_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return false;
    for (size_t k = 0; k < max && !q_.empty(); ++k) {
      out->push_back(std::move(q_.front()));
      q_.pop_front();
      ++taken_;
    }
    not_full_.notify_all();
    if (cap_ == 0) taken_cv_.notify_all();
    return true;
  }

  // Non-blocking receive.
  PollState poll(T* out = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!q_.empty()) {
      T v = take(lk);
      if (out) *out = std::move(v);
      return PollState::Value;
    }
    return closed_ ? PollState::Closed : PollState::Empty;
  }

  // Blocking receive that gives up after d: Value (stored in *out), Closed
  // once the channel is closed and drained, Empty when the time ran out.
  template <class Rep, class Period>
  PollState recv_for(std::chrono::duration<Rep, Period> d, T* out = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    Waiting w(waiting_);
    if (!not_empty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); })) return PollState::Empty;
    if (q_.empty()) return PollState::Closed;
    T v = take(lk);
    if (out) *out = std::move(v);
    return PollState::Value;
  }

  // Idempotent. Queued values can still be received after closing.
  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // Calls in send or a receive now, waiting or about to: for a test that
  // must know that a call blocks.
  size_t waiting() const {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_;
  }

 private:
  T take(std::unique_lock<std::mutex>&) {
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (cap_ == 0) taken_cv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> q_;
  bool closed_ = false;
  uint64_t pushed_ = 0, taken_ = 0;
  // Counted under mu_ for the whole of a call that may wait.
  struct Waiting {
    explicit Waiting(size_t& n) : n_(n) { ++n_; }
    ~Waiting() { --n_; }
    size_t& n_;
  };
  size_t waiting_ = 0;
};

}  // namespace common
