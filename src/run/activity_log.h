// SPDX-License-Identifier: MIT
#pragma once

// The activity log: one time-stamped line per message, handed to the run's
// observer (the window's log pane, the runner's standard output, a test).

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "run/run_observer.h"

namespace core {

// Local time as "YYYY-MM-DD HH:MM:SS[.fraction] +HHMM ABBR". The fraction has
// its trailing zeros removed (at most nine digits) and is left out, with its
// ".", when it is zero. A zone without an abbreviation shows the offset again.
std::string formatTimestamp(std::chrono::system_clock::time_point t);

// `text` as it may stand inside one line: control characters are written as
// escapes (\n, \r, \t, \xNN; \uNNNN for the C1 controls and the Unicode line
// and paragraph separators, which the log pane would break a line at), so a
// file name can never start a line of its own. Printable text, UTF-8
// included, comes out byte for byte.
std::string escapeControls(std::string_view text);

class ActivityLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `observer` must outlive the log. `clock` is the time source (tests fix it).
  explicit ActivityLog(RunObserver& observer, Clock clock = &std::chrono::system_clock::now);

  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Hands "<time stamp> <message>\r\n" to the observer, the message passed
  // through escapeControls: file names and server texts end up in messages,
  // and none of them may forge a line. Callable from any
  // thread: lines reach the observer in the order of the calls, and their time
  // stamps never go backwards along that order.
  void log(std::string_view message);

 private:
  RunObserver& observer_;
  Clock clock_;
  std::mutex mutex_;  // serialises clock reading and delivery
};

}  // namespace core
