// SPDX-License-Identifier: MIT
#pragma once

// What a transfer pass shares with its run: the activity log it writes its
// lines to, the stop queue it takes signals from between two files, and the
// meter its copy loops report their progress to.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/progress_meter.h"

namespace core {

// Bytes handed to the SFTP client per read or write call. The client keeps
// requests of at most 32768 bytes in flight for the whole call, so a large
// call is what makes a copy bound by bandwidth rather than by round trips.
inline constexpr std::size_t kCopyChunk = std::size_t{1} << 22;

class ActivityLog;
class StopQueue;

struct PassContext {
  // Without a meter the pass reports no progress.
  PassContext(ActivityLog& log, StopQueue& stop, ProgressMeter* progress = nullptr)
      : log(log), stop(stop), progress(progress) {}

  // The copy of `file` of `setup` has `done` of `total` bytes; see
  // ProgressMeter::report.
  void reportProgress(const std::string& setup, const std::string& file, std::uint64_t done,
                      std::uint64_t total) {
    if (progress != nullptr) progress->report(setup, file, done, total);
  }

  ActivityLog& log;
  StopQueue& stop;
  ProgressMeter* progress;
};

}  // namespace core
