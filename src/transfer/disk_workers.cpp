// SPDX-License-Identifier: MIT
#include "transfer/disk_workers.h"

namespace core {

DiskWorkers::DiskWorkers(std::size_t threads) : most_(threads) {}

DiskWorkers::~DiskWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void DiskWorkers::enqueue(std::packaged_task<void()> job) {
  if (most_ == 0) return job();
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    more = idle_ < jobs_.size() && workers_.size() < most_;
  }
  if (more) {
    workers_.emplace_back(&DiskWorkers::work, this);
  } else {
    wake_.notify_one();
  }
}

void DiskWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    --idle_;
    // Jobs left when the workers end are still run: a job may hold a file
    // that must be closed, and its answer may be waited for.
    if (jobs_.empty()) return;
    std::packaged_task<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace core
