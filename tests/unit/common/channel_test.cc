#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/deadline.h"

using common::Channel;
using common::PollState;
using testsupport::finishWithin;
using testsupport::recvWithin;

TEST(Channel, FifoCloseAndDrain) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  ch.close();
  EXPECT_FALSE(ch.send(3));  // closed: dropped
  EXPECT_EQ(recvWithin(ch), 1);
  EXPECT_EQ(recvWithin(ch), 2);
  EXPECT_EQ(recvWithin(ch), std::nullopt);
  EXPECT_EQ(ch.poll(), PollState::Closed);
}

// Batches: up to max values in order, what is queued beyond stays, room
// frees a blocked sender, and a closed channel still gives up its rest.
TEST(Channel, RecvUpToTakesBatchesInOrder) {
  Channel<int> ch(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.send(i));
  auto blocked = std::async(std::launch::async, [&] { return ch.send(4); });
  std::vector<int> got;
  ASSERT_TRUE(ch.recvUpTo(&got, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(finishWithin(blocked, "the blocked sender"));
  ch.close();
  ASSERT_TRUE(ch.recvUpTo(&got, 10));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(ch.recvUpTo(&got, 10));
  EXPECT_EQ(got.size(), 5u);
}

TEST(Channel, BlockingSendIsBackPressure) {
  Channel<int> ch(2);
  std::atomic<int> sent{0};
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) {
      ch.send(i);
      ++sent;
    }
    ch.close();
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return ch.waiting() == 1; }, "a blocked send"));
  EXPECT_EQ(sent.load(), 2);  // the third send waits for room
  std::vector<int> got;
  // A close that does not wake the receiver fails here, not at the timeout.
  while (auto v = recvWithin(ch)) got.push_back(*v);
  finishWithin(producer, "the producer");
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, RendezvousWaitsForTaker) {
  Channel<int> ch(0);
  int polled = -1;
  EXPECT_EQ(ch.poll(&polled), PollState::Empty);
  std::atomic<bool> returned{false};
  auto t = std::async(std::launch::async, [&] {
    ch.send(7);
    returned = true;
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return ch.waiting() == 1; }, "a send waiting for its taker"));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.poll(&polled), PollState::Value);
  EXPECT_EQ(polled, 7);
  finishWithin(t, "the send of a taken value");
  EXPECT_TRUE(returned.load());
}

TEST(Channel, RecvForTimesOutThenSeesValueAndClose) {
  Channel<int> ch(1);
  int v = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(30), &v), PollState::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  ASSERT_TRUE(ch.send(7));
  EXPECT_EQ(ch.recv_for(std::chrono::seconds(5), &v), PollState::Value);
  EXPECT_EQ(v, 7);
  // A close from another thread ends a wait of an hour: the receive ends
  // within the test's bounded wait only if the close woke it.
  auto receiving = std::async(std::launch::async, [&] { return ch.recv_for(std::chrono::hours(1), &v); });
  testsupport::waitUntil([&] { return ch.waiting() == 1; }, "the receive waiting");
  ch.close();
  EXPECT_EQ(finishWithin(receiving, "a receive the close ended"), PollState::Closed);
}

TEST(Channel, RecvForOnRendezvousReleasesSender) {
  Channel<int> ch(0);
  auto producer = std::async(std::launch::async, [&] { EXPECT_TRUE(ch.send(3)); });
  int v = 0;
  EXPECT_EQ(ch.recv_for(std::chrono::seconds(5), &v), PollState::Value);
  EXPECT_EQ(v, 3);
  finishWithin(producer, "the send");  // returns only because the value was taken
}
