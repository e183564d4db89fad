// SPDX-License-Identifier: MIT
#pragma once

// The one place where a run's file progress is thinned out before it reaches
// the observer, so that neither a window nor a terminal is flooded and a run
// of thousands of small files is not slowed by its own reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "run/run_observer.h"

namespace core {

class ProgressMeter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The least time between two reports of a run that are neither a file's
  // first nor its last: four a second keep a rate and a time left readable
  // and cost nothing next to a copy.
  static constexpr std::chrono::milliseconds kGap{250};

  // `observer` must outlive the meter. `clock` is the time source (tests
  // drive it by hand).
  explicit ProgressMeter(RunObserver& observer, Clock clock = &std::chrono::steady_clock::now);

  // The copy of `file` of `setup` has `done` of `total` bytes. A call with
  // `done` 0 begins a file (and always reaches the observer), as does the
  // call that reaches `total`; any other reaches it only when kGap has passed
  // since the last report that did. Called from one thread at a time (the
  // run's).
  void report(const std::string& setup, const std::string& file, std::uint64_t done,
              std::uint64_t total);

 private:
  RunObserver& observer_;
  Clock clock_;
  std::chrono::steady_clock::time_point fileStart_{};
  std::chrono::steady_clock::time_point lastSent_{};
  bool sentAny_ = false;
};

}  // namespace core
