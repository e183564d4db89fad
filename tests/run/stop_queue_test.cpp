// SPDX-License-Identifier: MIT
#include "run/stop_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

using core::StopChannel;
using core::StopQueue;

// Checks the counted stop signal that ends a pause early, and the channel that replaces the queue
// for a new run. One side puts signals, and the other takes them at once with tryTake or sleeps in
// waitFor until a signal or the time limit comes. Each signal is used up by one take. The
// two-thread cases join their helper before the queue or channel goes out of scope.
TEST(StopQueue, HoldsTwentySignalsAndDropsTheRest) {
  StopQueue q;
  for (std::size_t i = 0; i < StopQueue::kCapacity; ++i) EXPECT_TRUE(q.put()) << i;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.put());  // dropped, and at once: the GUI thread must never block
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(q.size(), StopQueue::kCapacity);
  for (std::size_t i = 0; i < StopQueue::kCapacity; ++i) EXPECT_TRUE(q.tryTake()) << i;
  EXPECT_FALSE(q.tryTake());
}

TEST(StopQueue, TakeFromEmptyQueueReturnsAtOnce) {
  StopQueue q;
  EXPECT_FALSE(q.tryTake());
  EXPECT_TRUE(q.put());
  EXPECT_TRUE(q.tryTake());
  EXPECT_FALSE(q.tryTake());  // exactly one taken per call
}

TEST(StopQueue, WaitTimesOutWithoutSignal) {
  StopQueue q;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.waitFor(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Zero and negative pauses are valid input: with no signal waiting they just report false.
  EXPECT_FALSE(q.waitFor(0ns));
  EXPECT_FALSE(q.waitFor(-5s));
}

TEST(StopQueue, WaitTakesSignalAlreadyWaiting) {
  StopQueue q;
  q.put();
  q.put();
  EXPECT_TRUE(q.waitFor(0ns));
  EXPECT_EQ(q.size(), 1u);
}

TEST(StopQueue, WaitWakesWhenAnotherThreadPuts) {
  StopQueue q;
  std::thread putter([&q] {
    std::this_thread::sleep_for(100ms);
    q.put();
  });
  // A pause of an hour ends as soon as the signal arrives.
  EXPECT_TRUE(q.waitFor(1h));
  putter.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(StopQueue, LongestPauseDoesNotOverflow) {
  StopQueue q;
  q.put();
  // Adding this maximum to the clock's present time would overflow a signed 64-bit count. This
  // call finds a signal waiting, while the second one below has to sleep and so needs a usable
  // deadline.
  EXPECT_TRUE(q.waitFor(std::chrono::nanoseconds::max()));
  std::thread putter([&q] {
    std::this_thread::sleep_for(50ms);
    q.put();
  });
  EXPECT_TRUE(q.waitFor(std::chrono::nanoseconds::max()));
  putter.join();
}

TEST(StopChannel, RenewDropsSignalsOfThePreviousRun) {
  StopChannel ch;
  auto first = ch.current();
  ASSERT_NE(first, nullptr);
  first->put();
  auto second = ch.renew();
  EXPECT_NE(first, second);
  EXPECT_EQ(ch.current(), second);
  EXPECT_FALSE(ch.current()->tryTake());
  EXPECT_TRUE(first->tryTake());  // a holder of the old queue still has it
}

TEST(StopChannel, ReadAndRenewFromTwoThreads) {
  StopChannel ch;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto q = ch.current();
      ASSERT_NE(q, nullptr);
      q->put();
    }
  });
  for (int i = 0; i < 2000; ++i) ch.renew();
  // Must be set before the join, or the reader would loop for ever.
  done = true;
  reader.join();
}

}  // namespace
