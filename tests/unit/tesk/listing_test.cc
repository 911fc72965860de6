// The listing beside its consumer: the run's stop ends a walk, and a failed
// walk stops the run with its message for the owner instead of ending the
// process from the worker.
#include "tesk/ops/listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "emulated_session.h"
#include "support/deadline.h"
#include "support/test_support.h"
#include "tesk/state/session.h"

namespace {

using ListingRun = tesktest::EmulatedSession;

// The path is captured by value, so the callback stays usable after the argument, often a
// temporary string, is gone. The walk's error goes in and the run's stop reason comes out.
std::function<common::Error(const common::Error&)> endsAs(const std::string& path) {
  return [path](const common::Error& err) { return tesk::ops::listingFailure(path, err); };
}

TEST_F(ListingRun, AFailedWalkStopsTheRunWithItsMessage) {
  auto stop = std::make_shared<common::StopToken>();
  // The walk reads "/missing" but the ending is given "/top", so the "ls /top: " prefix checked
  // below can only have come from the ending.
  tesk::ops::Listing listing(s_.updriver, "/missing", {.stop = stop, .ending = endsAs("/top")});
  EXPECT_FALSE(listing.next());
  // wait() hands back the walk's own error without the prefix, while the stop holds the reworded
  // one.
  const common::Error err = listing.wait();
  ASSERT_TRUE(tesk::ops::isNotFound(err)) << err.text();
  ASSERT_TRUE(stop->stopped());
  EXPECT_EQ(stop->reason().text(), "ls /top: " + err.text());
}

TEST_F(ListingRun, AFailureTheEndingLetsPassLeavesTheRunGoing) {
  auto stop = std::make_shared<common::StopToken>();
  tesk::ops::Listing listing(
      s_.updriver, "/missing",
      {.stop = stop, .ending = [](const common::Error& err) {
         // An empty Error from the ending means the failure is let pass: the stop stays untouched,
         // yet wait() still reports the not-found error.
         return tesk::ops::isNotFound(err) ? common::Error() : tesk::ops::listingFailure("/missing", err);
       }});
  EXPECT_FALSE(listing.next());
  EXPECT_TRUE(tesk::ops::isNotFound(listing.wait()));
  EXPECT_FALSE(stop->stopped());
}

TEST_F(ListingRun, AStopOfTheRunEndsAWalkBlockedOnItsQueue) {
  auto u = testsupport::Emulator::defaultUser();
  for (int i = 0; i < 5; ++i) emu_.putObject(u.bucket, "d/f" + std::to_string(i), "x");
  auto stop = std::make_shared<common::StopToken>();
  // Five entries meet a queue of one, so after f0 is taken the walk still has more names than the
  // queue has room for.
  tesk::ops::Listing listing(s_.updriver, "/d", {.queue = 1, .stop = stop, .ending = endsAs("/d")});
  auto first = listing.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "f0");
  stop->stop(common::newError("elsewhere"));
  EXPECT_FALSE(listing.next());
  // wait() runs on its own thread, which gives the test a future it can put a time limit on.
  auto ended = std::async(std::launch::async, [&listing] { return listing.wait(); });
  EXPECT_FALSE(testsupport::finishWithin(ended, "the stopped listing"));
  // The stop's own reason stays: a walk that ends by the stop is no failure.
  EXPECT_EQ(stop->reason().text(), "elsewhere");
}

TEST_F(ListingRun, AWalkStartedOnAStoppedRunDeliversNothing) {
  auto u = testsupport::Emulator::defaultUser();
  // The entry exists, so getting nothing back is due to the stop and not to an empty directory.
  emu_.putObject(u.bucket, "d/f", "x");
  auto stop = std::make_shared<common::StopToken>();
  stop->stop();
  tesk::ops::Listing listing(s_.updriver, "/d", {.stop = stop, .ending = endsAs("/d")});
  EXPECT_FALSE(listing.next());
  EXPECT_FALSE(listing.wait());
}

TEST_F(ListingRun, AWalkWithoutAStopDeliversEverythingThroughItsSpawner) {
  auto u = testsupport::Emulator::defaultUser();
  for (int i = 0; i < 3; ++i) emu_.putObject(u.bucket, "d/f" + std::to_string(i), "x");
  std::thread ran;
  int spawned = 0;
  // The job is moved into a thread the test owns. Both captured variables are declared before the
  // listing and so outlive it.
  tesk::ops::Listing listing(s_.updriver, "/d", {.spawn = [&](std::function<void()> job) {
                                                  ++spawned;
                                                  ran = std::thread(std::move(job));
                                                }});
  std::vector<std::string> names;
  while (auto e = listing.next()) names.push_back(e->Name);
  EXPECT_FALSE(listing.wait());
  // Needed even after wait() has returned: destroying a std::thread that is still joinable
  // terminates the process.
  ran.join();
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2"}));
}

}  // namespace
