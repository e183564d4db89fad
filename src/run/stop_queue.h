// SPDX-License-Identifier: MIT
#pragma once

// The stop signals of a run: the Stop command puts, the run takes between two
// files and during the pause between passes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace core {

// A first-in first-out queue of data-less signals with room for 20. Safe to
// use from any thread.
class StopQueue {
 public:
  static constexpr std::size_t kCapacity = 20;

  // Adds one signal. Never blocks: when the queue is full the signal is
  // dropped and false is returned.
  bool put();
  // Takes one signal if one is waiting; returns at once either way.
  bool tryTake();
  // Takes one signal as soon as one arrives; false when `timeout` passed
  // first. Sleeps on a condition variable, no polling.
  bool waitFor(std::chrono::nanoseconds timeout);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t count_ = 0;  // guarded by mutex_
};

// The process-wide reference to the current run's queue. Each run renews it
// when its first pass begins, so that no signal outlives its run; the Stop
// command reads it meanwhile, so reading and replacing are atomic.
class StopChannel {
 public:
  StopChannel();
  std::shared_ptr<StopQueue> current() const;
  // Replaces the queue with a new, empty one and returns the new one.
  std::shared_ptr<StopQueue> renew();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StopQueue> queue_;  // guarded by mutex_; never null
};

}  // namespace core
