// The one worker pool of the bulk commands: a producer feeds a bounded queue
// of twice the workers, w threads take items until the queue is closed and
// drained, and the owner joins them. A worker may give up (its function
// returns false); once every worker has given up the queue is closed, so a
// producer blocked on a full queue is released instead of waiting for ever.
// The pool stops with its run's StopToken: a stop from any thread drops what
// is queued, and each worker ends after its current item.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/stop.h"

namespace common {

template <class T>
class WorkerPool {
 public:
  // Returns false when this worker should take no more items.
  using Work = std::function<bool(T&)>;

  // stop: the run's token, shared with whatever else the run started; a
  // token of the pool's own when none is given.
  WorkerPool(size_t workers, Work work, std::shared_ptr<StopToken> stop = nullptr)
      : queue_(2 * (workers == 0 ? 1 : workers)),
        work_(std::move(work)),
        stop_(stop ? std::move(stop) : std::make_shared<StopToken>()) {
    if (workers == 0) workers = 1;
    wake_ = stop_->onStop([this] { queue_.close(); });
    live_.store(workers);
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Drops what is still queued without stopping a shared token.
  ~WorkerPool() {
    abandoned_.store(true);
    queue_.close();
    join();
    wake_.reset();
  }

  // Blocks while the queue is full. False when the pool takes no more items
  // (closed, cancelled, or every worker has given up); the item is dropped.
  bool submit(T item) { return queue_.send(std::move(item)); }

  // No more items: the workers finish what is queued, then end.
  void close() { queue_.close(); }

  // Stops the run early: queued items are dropped, each worker ends after
  // its current item. why, when given, is kept for the owner (stop().reason()).
  void cancel(Error why = {}) { stop_->stop(std::move(why)); }

  // Waits for every worker; idempotent. Call close() or cancel() first.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  bool cancelled() const { return stop_->stopped(); }
  StopToken& stop() const { return *stop_; }
  // False once every worker has ended.
  bool alive() const { return live_.load() > 0; }
  // Calls waiting on the queue: a submit waiting for room, a worker for an
  // item. For a test that must know that a submit blocks.
  size_t waiting() const { return queue_.waiting(); }

 private:
  void run() {
    while (!ended()) {
      std::optional<T> item = queue_.recv();
      if (!item || ended()) break;
      if (!work_(*item)) break;
    }
    // The last worker out closes the queue so no producer waits on it.
    if (live_.fetch_sub(1) == 1) queue_.close();
  }

  Channel<T> queue_;
  Work work_;
  bool ended() const { return abandoned_.load() || stop_->stopped(); }

  std::shared_ptr<StopToken> stop_;
  StopCallback wake_;
  std::atomic<bool> abandoned_{false};
  std::atomic<size_t> live_{0};
  std::vector<std::thread> threads_;
};

// Runs produce(submit) on the calling thread against a pool of `workers`,
// then closes the queue and joins. submit returns false once the pool takes
// no more items; a producer should then stop producing.
template <class T>
void runPool(size_t workers, const std::function<void(const std::function<bool(T)>&)>& produce,
             typename WorkerPool<T>::Work work) {
  WorkerPool<T> pool(workers, std::move(work));
  produce([&pool](T item) { return pool.submit(std::move(item)); });
  pool.close();
  pool.join();
}

}  // namespace common
