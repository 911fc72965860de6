/*
 * Fetches directory pages on a pool of threads, so that one page can be read while the next is on
 * its way. ask() queues a ticket that caller and queue share; either a pool thread in loop() or
 * the caller in take() claims it by moving it from Queued to Running under the ticket's own lock,
 * so a ticket is fetched once. Neither that lock nor mu_ is held during a fetch.
 */
#include "mount/listing_ahead.h"

#include <utility>

namespace mount {

class ListingAhead::Ticket {
 public:
  enum class State { Queued, Running, Done, Dropped };
  Ticket(std::string p, std::string i) : path(std::move(p)), iter(std::move(i)) {}

  const std::string path, iter;
  std::mutex mu;
  std::condition_variable done;
  State state = State::Queued;
  DirPage page;
};

ListingAhead::ListingAhead(Fetch fetch, int threads) : fetch_(std::move(fetch)) {
  if (threads < 1) threads = 1;
  for (int k = 0; k < threads; ++k) threads_.emplace_back([this] { loop(); });
}

ListingAhead::~ListingAhead() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under mu_, so that a thread about to sleep in loop() cannot miss the wake-up.
    closing_ = true;
  }
  due_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<ListingAhead::Ticket> ListingAhead::ask(const std::string& path, const std::string& iter) {
  auto t = std::make_shared<Ticket>(path, iter);
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(t);
  }
  due_.notify_one();
  return t;
}

DirPage ListingAhead::take(Ticket& t) {
  std::unique_lock<std::mutex> lk(t.mu);
  if (t.state == Ticket::State::Queued) {
    // No thread has it: asked for here, and skipped by the threads.
    t.state = Ticket::State::Running;
    lk.unlock();
    DirPage p = fetch_(t.path, t.iter);
    lk.lock();
    t.state = Ticket::State::Dropped;
    return p;
  }
  // A page can be taken once: after Dropped, this wait would never end.
  t.done.wait(lk, [&] { return t.state == Ticket::State::Done; });
  t.state = Ticket::State::Dropped;
  return std::move(t.page);
}

void ListingAhead::drop(Ticket& t) {
  std::lock_guard<std::mutex> lk(t.mu);
  if (t.state == Ticket::State::Queued) t.state = Ticket::State::Dropped;
}

void ListingAhead::loop() {
  for (;;) {
    std::shared_ptr<Ticket> t;
    {
      std::unique_lock<std::mutex> lk(mu_);
      due_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lk(t->mu);
      // Tickets dropped or claimed by take() stay queued and are passed over here.
      if (t->state != Ticket::State::Queued) continue;
      t->state = Ticket::State::Running;
    }
    DirPage p = fetch_(t->path, t->iter);
    {
      std::lock_guard<std::mutex> lk(t->mu);
      t->page = std::move(p);
      t->state = Ticket::State::Done;
    }
    t->done.notify_all();
  }
}

}  // namespace mount
