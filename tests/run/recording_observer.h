// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "run/run_observer.h"

// Keeps every log line it is given, from any thread, in arrival order.
class RecordingObserver : public core::RunObserver {
 public:
  void appendLog(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void clearLog() override {}
  void setRunning(bool) override {}

  std::mutex mutex;
  std::vector<std::string> lines;
};
