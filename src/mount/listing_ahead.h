// The next listing page of a directory being read, asked for as soon as the
// page before it came: while the kernel takes one page's entries the next
// is on its way, and never more than that one per directory.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mount/meta_cache.h"

namespace mount {

// One page of a directory: its entries that may be shown, and where the
// listing goes on (empty after the last page).
struct DirPage {
  int rc = 0;  // 0, or -errno when the page could not be had
  Listing entries;
  std::string nextIter;
};

class ListingAhead {
 public:
  // Asks the service for the page of the mount's directory path at iter.
  using Fetch = std::function<DirPage(const std::string& path, const std::string& iter)>;
  class Ticket;

  ListingAhead(Fetch fetch, int threads);
  // Pages not started are dropped; one under way is waited for.
  ~ListingAhead();
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // Asks for the page on a thread of its own, without waiting.
  std::shared_ptr<Ticket> ask(const std::string& path, const std::string& iter);
  // The page asked for: waits for it while it comes, and asks for it on the
  // calling thread when no thread has started it yet.
  DirPage take(Ticket& t);
  // The page is no longer wanted: it is not asked for if not started.
  void drop(Ticket& t);

 private:
  void loop();

  Fetch fetch_;
  std::mutex mu_;
  std::condition_variable due_;
  std::deque<std::shared_ptr<Ticket>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mount
