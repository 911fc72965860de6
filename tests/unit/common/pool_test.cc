#include "common/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "support/deadline.h"

using common::WorkerPool;

TEST(WorkerPool, EveryItemOnceAcrossWorkers) {
  // Guards both sets, which the handler fills from several workers. They are read without it
  // below, which relies on runPool returning only after its workers are done.
  std::mutex mu;
  std::multiset<int> seen;
  std::set<std::thread::id> threads;
  common::runPool<int>(
      4,
      [](const std::function<bool(int)>& submit) {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(submit(i));
      },
      [&](int& v) {
        std::lock_guard<std::mutex> lk(mu);
        seen.insert(v);
        threads.insert(std::this_thread::get_id());
        return true;
      });
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
  // An upper bound only: a quick worker may take many items before another gets its first.
  EXPECT_LE(threads.size(), 4u);
}

TEST(WorkerPool, QueueHoldsTwiceTheWorkers) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> accepted{0}, holding{0};
  WorkerPool<int> pool(2, [gate, &holding](int&) {
    ++holding;
    gate.wait();
    return true;
  });
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      if (!pool.submit(i)) break;
      ++accepted;
    }
  });
  // Once both workers hold an item, the only call that can wait on the
  // queue is the submit; a submit woken but not yet back still counts as
  // waiting, so the state is the final one only once six went in.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return holding.load() == 2 && pool.waiting() == 1 && accepted.load() >= 6; }, "a blocked submit"));
  // Two items held by the blocked workers, four queued.
  EXPECT_EQ(accepted.load(), 6);
  release.set_value();
  testsupport::finishWithin(producer, "the producer");
  pool.close();
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  testsupport::finishWithin(joined, "the workers");
  EXPECT_EQ(accepted.load(), 20);
}

TEST(WorkerPool, ProducerReleasedWhenEveryWorkerGivesUp) {
  std::atomic<int> done{0};
  auto fut = std::async(std::launch::async, [&] {
    int refused = 0;
    common::runPool<int>(
        3,
        [&](const std::function<bool(int)>& submit) {
          for (int i = 0; i < 1000; ++i) {
            if (!submit(i)) ++refused;
          }
        },
        [&](int&) {
          ++done;
          return false;  // each worker stops after one item
        });
    return refused;
  });
  int refused = testsupport::finishWithin(fut, "the producer");
  EXPECT_EQ(done.load(), 3);
  // Three items run and at most six more fit in the queue, so about 990 of the 1000 are refused;
  // the bound leaves some slack.
  EXPECT_GT(refused, 900);
}

TEST(WorkerPool, CancelDropsQueuedItems) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0}, holding{0};
  WorkerPool<int> pool(1, [&, gate](int&) {
    ++holding;
    gate.wait();
    ++ran;
    return true;
  });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit(i));
  ASSERT_TRUE(testsupport::waitUntil([&] { return holding.load() == 1; }, "the worker taking an item"));
  pool.cancel();
  EXPECT_FALSE(pool.submit(99));
  release.set_value();
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  testsupport::finishWithin(joined, "the workers");
  EXPECT_EQ(ran.load(), 1);  // the item in hand finishes, the queued one is dropped
  EXPECT_FALSE(pool.alive());
}

TEST(WorkerPool, AStopFromElsewhereInTheRunDropsQueuedItems) {
  auto stop = std::make_shared<common::StopToken>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  WorkerPool<int> pool(
      1,
      [&, gate](int&) {
        gate.wait();
        ++ran;
        return true;
      },
      stop);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit(i));
  stop->stop(common::newError("a listing failed"));
  // The token was stopped directly, not through the pool, yet submit has to refuse just as after a
  // cancel.
  EXPECT_FALSE(pool.submit(99));
  EXPECT_TRUE(pool.cancelled());
  release.set_value();
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  testsupport::finishWithin(joined, "the workers");
  // There is no pause before the stop here, so the worker may or may not have taken its first
  // item: 0 and 1 are both right.
  EXPECT_LE(ran.load(), 1);
  EXPECT_EQ(pool.stop().reason().text(), "a listing failed");
}

TEST(WorkerPool, EndingAPoolLeavesTheSharedTokenRunning) {
  auto stop = std::make_shared<common::StopToken>();
  {
    WorkerPool<int> pool(2, [](int&) { return true; }, stop);
    ASSERT_TRUE(pool.submit(1));
    EXPECT_EQ(stop->registered(), 1u);
  }
  EXPECT_EQ(stop->registered(), 0u);  // one run of many pools does not grow the token
  EXPECT_FALSE(stop->stopped());
  stop->stop();  // the ended pool's wake-up was taken back: nothing to run
  EXPECT_TRUE(stop->stopped());
}

TEST(StopToken, FirstReasonKeptAndEveryWakeUpRunsOnce) {
  common::StopToken stop;
  int woken = 0, forgotten = 0;
  auto kept = stop.onStop([&] { ++woken; });
  {
    auto gone = stop.onStop([&] { ++forgotten; });
  }
  EXPECT_EQ(stop.registered(), 1u);  // the slot taken back is freed
  EXPECT_FALSE(stop.stopped());
  EXPECT_FALSE(stop.reason());
  stop.stop(common::newError("first"));
  stop.stop(common::newError("second"));
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(stop.reason().text(), "first");
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(forgotten, 0);
  // Registered after the stop: runs at once.
  auto late = stop.onStop([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(stop.registered(), 0u);
}

TEST(StopToken, WaitForEndsAtAStopFromAnotherThread) {
  common::StopToken stop;
  // False means the time ran out without a stop.
  EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(1)));
  std::atomic<bool> sawStop{false};
  // The hour is never meant to pass. Whether the stop comes before the wait or during it, waitFor
  // has to return true promptly.
  auto waited = std::async(std::launch::async, [&] { sawStop = stop.waitFor(std::chrono::hours(1)); });
  stop.stop();
  testsupport::finishWithin(waited, "the pause");
  EXPECT_TRUE(sawStop.load());
}
