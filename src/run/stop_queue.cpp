// SPDX-License-Identifier: MIT
#include "run/stop_queue.h"

namespace core {

bool StopQueue::put() {
  {
    std::lock_guard lock(mutex_);
    if (count_ >= kCapacity) return false;
    ++count_;
  }
  arrived_.notify_one();
  return true;
}

bool StopQueue::tryTake() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool StopQueue::waitFor(std::chrono::nanoseconds timeout) {
  // The condition variable adds the timeout to the clock's reading: keep the
  // sum in range for the longest pauses a setting can ask for.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  if (timeout > kLongest) timeout = kLongest;
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

std::size_t StopQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

StopChannel::StopChannel() : queue_(std::make_shared<StopQueue>()) {}

std::shared_ptr<StopQueue> StopChannel::current() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

std::shared_ptr<StopQueue> StopChannel::renew() {
  auto fresh = std::make_shared<StopQueue>();
  std::lock_guard lock(mutex_);
  queue_ = fresh;
  return fresh;
}

}  // namespace core
