// SPDX-License-Identifier: MIT
#include "transfer/disk_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// Every job gives its own answer, however many wait for a worker; with no
// workers each has run by the time post() returns.
TEST(DiskWorkersTest, EachJobGivesItsOwnAnswer) {
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    core::DiskWorkers workers(threads);
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 200; ++i) {
      answers.push_back(workers.post([i] { return i * i; }));
      if (threads == 0) {
        EXPECT_TRUE(core::DiskWorkers::ready(answers.back()));
      }
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(answers[i].get(), i * i);
  }
}

// Jobs still waiting when the workers go are run all the same: each may hold
// a file that must be closed.
TEST(DiskWorkersTest, JobsLeftWhenTheWorkersGoAreStillRun) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread releaser;
  {
    core::DiskWorkers workers(1);
    (void)workers.post([released, &ran] {
      released.wait();
      return ++ran;
    });
    for (int i = 0; i < 5; ++i) (void)workers.post([&ran] { return ++ran; });
    releaser = std::thread([&release] { release.set_value(); });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 6);
}

}  // namespace
