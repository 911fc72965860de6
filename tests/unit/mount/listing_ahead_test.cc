// A listing page asked for ahead is fetched exactly once, by the thread or
// by the reader that needs it first, and not at all once dropped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "mount/listing_ahead.h"
#include "support/deadline.h"

namespace {

// A service stand-in: counts the pages asked for, and holds the page "slow"
// until released.
class Pages {
 public:
  mount::DirPage fetch(const std::string& path, const std::string& iter) {
    std::unique_lock<std::mutex> lk(mu_);
    ++asked_[iter];
    if (iter == "slow") gate_.wait(lk, [&] { return open_; });
    mount::DirPage p;
    p.entries.emplace_back(path + "@" + iter, mount::Attr{});
    p.nextIter = iter + "+";
    return p;
  }
  int asked(const std::string& iter) {
    std::lock_guard<std::mutex> lk(mu_);
    return asked_[iter];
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

TEST(ListingAhead, EveryPageIsAskedForOnceWhoeverGetsToItFirst) {
  Pages pages;
  {
    mount::ListingAhead ahead([&](const std::string& p, const std::string& i) { return pages.fetch(p, i); }, 1);

    // Fetched by the thread before it is taken.
    auto a = ahead.ask("/d", "a");
    ASSERT_TRUE(testsupport::waitUntil([&] { return pages.asked("a") == 1; }, "page a asked for"));
    mount::DirPage pa = ahead.take(*a);
    ASSERT_EQ(pa.entries.size(), 1u);
    EXPECT_EQ(pa.entries[0].first, "/d@a");
    EXPECT_EQ(pa.nextIter, "a+");

    // The only thread is held by "slow": "b" is taken before any thread
    // starts it, so the reader asks for it, and the thread skips it later.
    auto slow = ahead.ask("/d", "slow");
    ASSERT_TRUE(testsupport::waitUntil([&] { return pages.asked("slow") == 1; }, "page slow asked for"));
    auto b = ahead.ask("/e", "b");
    mount::DirPage pb = ahead.take(*b);
    EXPECT_EQ(pb.entries.at(0).first, "/e@b");
    // Dropped before it started: never asked for.
    auto c = ahead.ask("/e", "c");
    ahead.drop(*c);

    // A reader waits for the page under way instead of asking again.
    auto waiting = std::async(std::launch::async, [&] { return ahead.take(*slow); });
    pages.release();
    mount::DirPage ps = testsupport::finishWithin(waiting, "take of the page under way");
    EXPECT_EQ(ps.entries.at(0).first, "/d@slow");
    EXPECT_EQ(ps.nextIter, "slow+");
    // Once "d" is asked and taken, the thread has passed "b" and "c".
    auto d = ahead.ask("/e", "d");
    EXPECT_EQ(ahead.take(*d).nextIter, "d+");
  }
  EXPECT_EQ(pages.asked("a"), 1);
  EXPECT_EQ(pages.asked("slow"), 1);
  EXPECT_EQ(pages.asked("b"), 1);
  EXPECT_EQ(pages.asked("c"), 0);
  EXPECT_EQ(pages.asked("d"), 1);
}

}  // namespace
