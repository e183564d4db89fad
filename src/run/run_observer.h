// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace core {

// How a run ended. Completed: single mode after a whole pass. Stopped: a stop
// signal was taken (by a transfer or by the wait). Failed: a connection or a
// transfer error ended it (its line is already in the log).
enum class RunEnd { Completed, Stopped, Failed };

// Where the copy of one file stands.
struct FileProgress {
  std::string setup;  // the setup's Name
  std::string file;   // the file's name in its folder
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;        // the size the file had when its copy began
  std::chrono::nanoseconds elapsed{};  // since the copy of this file began
};

// What the user needs to know about a run that has just ended.
struct RunOutcome {
  RunEnd end = RunEnd::Completed;
  std::string setup;   // Failed: the Name of the setup whose error ended the run; may be empty
  std::string reason;  // Failed: the error's text
  std::chrono::system_clock::time_point endedAt;
};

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

  // The calls below only inform; an observer that does not show them need
  // not implement them.

  // The run turns to the setup with this TrID and Name, before it connects;
  // both empty once the run is between two passes or has ended.
  virtual void currentSetup(const std::string& /*trId*/, const std::string& /*name*/) {}
  // A file's copy moved on. Each file's first (no byte done) and last (every
  // byte done) report always come; those between at most a few times a
  // second per run (see ProgressMeter).
  virtual void fileProgress(const FileProgress& /*progress*/) {}
  // A repeated run has finished a pass and waits until `at` for the next.
  virtual void nextPass(std::chrono::system_clock::time_point /*at*/) {}
  // The run has ended, after its "Finished." line and before setRunning(false).
  virtual void runEnded(const RunOutcome& /*outcome*/) {}
};

}  // namespace core
