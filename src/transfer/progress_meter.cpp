// SPDX-License-Identifier: MIT
#include "transfer/progress_meter.h"

#include <utility>

namespace core {

// Forwards copy progress to the observer with the time since the file's `done` 0 call, which must
// therefore come first.
ProgressMeter::ProgressMeter(RunObserver& observer, Clock clock)
    : observer_(observer), clock_(std::move(clock)) {}

void ProgressMeter::report(const std::string& setup, const std::string& file, std::uint64_t done,
                           std::uint64_t total) {
  const bool first = done == 0;
  const bool last = done >= total;
  const auto now = clock_();
  if (first) fileStart_ = now;
  // An empty file reports 0 of 0, both first and last, so it passes.
  if (!first && !last && sentAny_ && now - lastSent_ < kGap) return;
  lastSent_ = now;
  sentAny_ = true;
  observer_.fileProgress(FileProgress{setup, file, done, total, now - fileStart_});
}

}  // namespace core
