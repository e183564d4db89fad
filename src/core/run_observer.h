// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace core {

// What a run tells the outside world. The GUI forwards each call to its own
// thread by a queued call; the headless runner prints; tests record. Calls
// come from the run's thread (and the Stop line from the caller's thread), in
// the order they are issued; implementations must not block on the GUI.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // One finished log line: time stamp, blank, message, then "\r\n".
  virtual void appendLog(const std::string& line) = 0;
  // The log pane's whole text becomes empty (start of every run).
  virtual void clearLog() = 0;
  // The running state; the title is "Quorbelix - Running" / "Quorbelix - Stopped".
  virtual void setRunning(bool running) = 0;
};

}  // namespace core
