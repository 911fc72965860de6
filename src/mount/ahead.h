// Requests asked for ahead of need, on threads (and kept-alive connections)
// of their own: the next listing page of a directory being read, the check
// that a name being created is free. Whoever needs a value first gets it:
// a request no thread has started yet is sent on the caller's thread
// instead, so that waiting for it never waits for the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mount {

class Ahead {
 public:
  class Ticket;

  explicit Ahead(int threads);
  // Jobs not started are dropped; those under way are waited for.
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Queues job without waiting.
  std::shared_ptr<Ticket> ask(std::function<void()> job);
  // Returns once the job has run: waits for it while a thread runs it, and
  // runs it here when no thread has started it.
  void take(Ticket& t);
  // The job is no longer wanted: it does not run if not started.
  void drop(Ticket& t);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable due_;
  std::deque<std::shared_ptr<Ticket>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// A value computed ahead by an Ahead's threads, taken once.
template <class T>
class Later {
 public:
  Later() = default;
  Later(Ahead& ahead, std::function<T()> compute) : ahead_(&ahead), value_(std::make_shared<T>()) {
    ticket_ = ahead.ask([v = value_, f = std::move(compute)] { *v = f(); });
  }
  // Asked for and not taken or dropped yet.
  bool pending() const { return bool(ticket_); }
  // The value, computed here if no thread has started it.
  T take() {
    ahead_->take(*ticket_);
    ticket_.reset();
    return std::move(*value_);
  }
  void drop() {
    if (ticket_) ahead_->drop(*ticket_);
    ticket_.reset();
  }

 private:
  Ahead* ahead_ = nullptr;
  std::shared_ptr<T> value_;  // shared with the job, which may outlive this
  std::shared_ptr<Ahead::Ticket> ticket_;
};

}  // namespace mount
