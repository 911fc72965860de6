/*
 * Runs queued jobs on a fixed set of threads while letting a caller claim one for itself. The
 * ticket's state, guarded by the ticket's own lock, decides who runs it: whoever moves it from
 * Queued to Running does, so a job runs at most once. The queue lock is released before a ticket's
 * lock is taken or a job starts.
 */
#include "mount/ahead.h"

namespace mount {

class Ahead::Ticket {
 public:
  enum class State { Queued, Running, Done };
  explicit Ticket(std::function<void()> j) : job(std::move(j)) {}

  std::function<void()> job;
  std::mutex mu;
  std::condition_variable done;
  State state = State::Queued;
};

Ahead::Ahead(int threads) {
  if (threads < 1) threads = 1;
  for (int k = 0; k < threads; ++k) threads_.emplace_back([this] { loop(); });
}

Ahead::~Ahead() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
  }
  due_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<Ahead::Ticket> Ahead::ask(std::function<void()> job) {
  auto t = std::make_shared<Ticket>(std::move(job));
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(t);
  }
  due_.notify_one();
  return t;
}

void Ahead::take(Ticket& t) {
  std::unique_lock<std::mutex> lk(t.mu);
  if (t.state == Ticket::State::Queued) {
    // No thread has it: run here, and skipped by the threads.
    t.state = Ticket::State::Running;
    // Unlocked during the job, so a drop meanwhile returns at once and changes nothing.
    lk.unlock();
    t.job();
    lk.lock();
    t.state = Ticket::State::Done;
    return;
  }
  t.done.wait(lk, [&] { return t.state == Ticket::State::Done; });
}

void Ahead::drop(Ticket& t) {
  std::lock_guard<std::mutex> lk(t.mu);
  // The ticket stays in queue_; loop pops it later and skips it, as it is no longer Queued.
  if (t.state == Ticket::State::Queued) t.state = Ticket::State::Done;
}

void Ahead::loop() {
  for (;;) {
    std::shared_ptr<Ticket> t;
    {
      std::unique_lock<std::mutex> lk(mu_);
      due_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      // Tested before the queue, so jobs still queued at closing are not started here.
      if (closing_) return;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lk(t->mu);
      if (t->state != Ticket::State::Queued) continue;
      t->state = Ticket::State::Running;
    }
    t->job();
    {
      std::lock_guard<std::mutex> lk(t->mu);
      t->state = Ticket::State::Done;
    }
    t->done.notify_all();
  }
}

}  // namespace mount
