// SPDX-License-Identifier: MIT
#pragma once

// One run at a time over the setups of a data file, whichever program runs
// them (the window, quorbelix-run from cron): two runs would copy into the
// same destinations and remove the same sources. The lock is an advisory
// lock on a lock file beside the data file (the data file's name followed by
// ".run-lock"), held for the whole run by an open handle, so the system
// drops it when the process ends however it ends. The lock file itself stays.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

inline constexpr const char* kRunLockSuffix = ".run-lock";

class RunLock {
 public:
  // Takes the run lock of the data file `dataFile` without waiting. `out` is
  // set when it was taken; `busy` tells that another run holds it (in this
  // or another process), with `out` empty and no error. Any other failure
  // (the lock file cannot be made) is the error.
  static Error acquire(const std::string& dataFile, std::unique_ptr<RunLock>& out, bool& busy);

  ~RunLock();  // releases the lock
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  explicit RunLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the platform's descriptor or handle
};

}  // namespace platform
