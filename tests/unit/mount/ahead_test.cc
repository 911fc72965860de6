// A request asked for ahead runs exactly once, on a thread or on the caller
// that needs it first, and not at all once dropped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "mount/ahead.h"
#include "support/deadline.h"

namespace {

// A service stand-in: counts what is asked for, and holds "slow" until
// released.
class Service {
 public:
  std::string ask(const std::string& what) {
    std::unique_lock<std::mutex> lk(mu_);
    ++asked_[what];
    if (what == "slow") gate_.wait(lk, [&] { return open_; });
    return "answer to " + what;
  }
  int asked(const std::string& what) {
    std::lock_guard<std::mutex> lk(mu_);
    return asked_[what];
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable gate_;
  std::map<std::string, int> asked_;
  bool open_ = false;
};

TEST(Ahead, EveryRequestRunsOnceWhoeverGetsToItFirst) {
  Service service;
  {
    mount::Ahead ahead(1);
    auto later = [&](const std::string& what) {
      return mount::Later<std::string>(ahead, [&service, what] { return service.ask(what); });
    };

    // Run by the thread before it is taken.
    auto a = later("a");
    ASSERT_TRUE(testsupport::waitUntil([&] { return service.asked("a") == 1; }, "a asked for"));
    EXPECT_EQ(a.take(), "answer to a");
    EXPECT_FALSE(a.pending());

    // The only thread is held by "slow": "b" is taken before any thread
    // starts it, so the caller asks, and the thread skips it later.
    auto slow = later("slow");
    ASSERT_TRUE(testsupport::waitUntil([&] { return service.asked("slow") == 1; }, "slow asked for"));
    auto b = later("b");
    EXPECT_EQ(b.take(), "answer to b");
    // Dropped before it started: never asked for.
    auto c = later("c");
    c.drop();
    EXPECT_FALSE(c.pending());

    // A caller waits for the request under way instead of asking again.
    auto waiting = std::async(std::launch::async, [&] { return slow.take(); });
    service.release();
    EXPECT_EQ(testsupport::finishWithin(waiting, "take of the request under way"), "answer to slow");
    // Once "d" is answered, the thread has passed "b" and "c".
    auto d = later("d");
    EXPECT_EQ(d.take(), "answer to d");
  }
  EXPECT_EQ(service.asked("a"), 1);
  EXPECT_EQ(service.asked("slow"), 1);
  EXPECT_EQ(service.asked("b"), 1);
  EXPECT_EQ(service.asked("c"), 0);
  EXPECT_EQ(service.asked("d"), 1);
}

}  // namespace
