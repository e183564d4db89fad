// SPDX-License-Identifier: MIT
#pragma once

// quorbelix-run's activity lines on standard output. A thread of its own does
// the writing, so that nothing holding a lock (the run, the controller, the
// signal watcher) ever waits for the reader: a reader that stalls stalls that
// thread alone while the lines wait in memory, and a stop request still
// reaches the run. A reader that has gone ends the run.
//
// Error lines (those whose message begins with "Error") can go to standard
// error as well, in the order they came, so that a scheduler that keeps
// standard error alone (cron mails it) passes on the failures and nothing
// else.
//
// With a status line, standard error (a terminal) also holds one line that
// the same thread rewrites in place: the setup being run, the file moving,
// the next pass with its countdown, as the window's status bar shows them.
// It is wiped before each batch of activity lines, so that the two streams
// never mix on the screen, and drawn again after it; a file's progress is not
// drawn again once the file's own line is written.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "run/run_observer.h"

namespace app {

class RunOutput final : public core::RunObserver {
 public:
  // Starts the writer. Its thread holds the shared state and ends with the
  // process, so the object may go before it. `errorsToStderr`: error lines
  // also go to standard error.
  explicit RunOutput(bool statusLine = false, bool errorsToStderr = false);

  // Queues the line, with "\n" in place of the log's "\r\n". Never waits for
  // the reader. Lines after the output was closed are dropped.
  void appendLog(const std::string& line) override;
  void clearLog() override {}
  void setRunning(bool) override {}
  // The status line's texts; the latest one wins, none of them waits.
  void currentSetup(const std::string& trId, const std::string& name) override;
  void fileProgress(const core::FileProgress& progress) override;
  void nextPass(std::chrono::system_clock::time_point at) override;
  void runEnded(const core::RunOutcome& outcome) override;

  // Calls `onEnd` once, on the writer's thread, when standard output has
  // closed or failed (at once, on the caller's thread, if it already has).
  void whenEnded(std::function<void()> onEnd);
  // True once standard output has closed or failed.
  bool ended() const;

  // Waits until every queued line is written or the output has ended; from a
  // call of limitWait() on, at most that long. True when all was written.
  bool waitWritten();
  // Bounds waitWritten() (running or to come) to `limit` from now: after a
  // stop request a stalled reader must not keep the process alive.
  void limitWait(std::chrono::nanoseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace app
