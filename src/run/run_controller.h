// SPDX-License-Identifier: MIT
#pragma once

// A run moves the files of a fixed list of setups on a background thread,
// one setup after the other, once or again every Interval minutes, until the
// list is done (single mode), an error ends it, or Stop is pressed. The window,
// the headless runner and the tests all drive this one class and watch it
// through a RunObserver.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "run/run_observer.h"
#include "setup/config.h"
#include "setup/transfer.h"
#include "ssh/session.h"
#include "transfer/pass_context.h"

namespace core {

class ActivityLog;

// The setups of one run, fixed when it starts: the selected setup alone
// (Run Selected) or a copy of the catalogue's list (Run All). The run reads
// the records through these references and never changes them.
using RunList = std::vector<std::shared_ptr<const Transfer>>;

// Opens the session of one setup. On error it has logged its own line and
// `out` stays empty.
using Connector =
    std::function<Status(const Transfer& tr, ActivityLog& log, std::unique_ptr<Session>& out)>;

struct RunSettings {
  // Used by the default connector (core::connect).
  ConnectOptions connect;
  // Empty: core::connect with `connect`. Tests put a wrapper here (slow
  // sessions, counting dials). It runs on the run's thread and must stay
  // callable for as long as a run may go on.
  Connector connector;
  // The length of one unit of Config::Interval: a minute; tests shorten it.
  std::chrono::nanoseconds intervalUnit{std::chrono::minutes{1}};
  // How long sources must rest before they are moved; tests shorten it.
  PassOptions pass;
  // Where every log line of the runs also goes (KeptLog); empty: nowhere.
  std::string keptLogPath;
};

// Threads: start(), stop(), log() and the queries are called from one owner
// thread (the GUI thread, the runner's main); the run itself works on its own
// thread. The owner never waits for a run: start() and stop() return at once
// (a full stop queue drops the signal), and the destructor does not join a
// run that is still going.
//
// Observer calls: start() makes its calls (clearLog, the "Started" line,
// setRunning(true)) on the caller's thread before the run's thread exists;
// stop() makes the Stop line on the caller's thread; every other call comes
// from the run's thread. All calls are serialised and arrive in the order they
// are issued; a run's last calls are its "Finished." line, runEnded() and
// setRunning(false), in this order.
// The observer is called with the controller's locks held, from the run's
// thread and from whichever thread calls stop(), so it must not block: a call
// that waits (for a stalled reader of standard output, say) would keep every
// stop from taking effect. Queue or record, never write to anything that can
// stall, and do not call back into the controller.
//
// Lifetime: the run's thread touches only what it co-owns (the run list, its
// stop queue, its log, the connector) plus the observer and `config`, and
// those two only while the controller exists: the destructor cuts the run off
// from them (no observer call and no read of `config` after ~RunController
// returns), puts a stop signal and returns without waiting; the cut-off run
// ends silently at its next stop check. The observer and `config` must
// therefore outlive the controller, not the run.
//
// Ending the process while a run is going: do not return from main() (the
// static destructors would race the run's thread inside libssh2 and the C++
// runtime); call endProcess(), which flushes the standard streams and ends
// at once. The file in progress is left partial and its source is kept,
// because a source is removed only after a complete copy.
class RunController {
 public:
  RunController(RunObserver& observer, Config& config, RunSettings settings = {});
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Starts a run over `list` (possibly empty). Refused (false, nothing
  // logged) while a run is going. On the caller's thread, before the run's
  // thread starts: the stop queue is replaced by an empty one (a signal left
  // from an earlier run is dropped), the log is cleared, "Started" is logged
  // and the state becomes running; so a second start is refused and a stop()
  // right after start() reaches this run.
  bool start(RunList list);

  // The Stop command: two stop signals into the current run's queue (a
  // signal that finds the queue full is dropped; never blocks), then the
  // line "Stop pressed... please wait", which comes before the "Finished."
  // of a run these signals end. Where the run stops: see the upload and the
  // download (before each file) and the pause between passes.
  void stop();

  // One line in the activity log, from the owner thread.
  void log(std::string_view message);

  // True from start() until the run's setRunning(false).
  bool isRunning() const;

  // How the last finished run ended; empty before the first run has ended.
  std::optional<RunEnd> lastEnd() const;

  // Blocks until no run is going and gives how the last run ended (empty
  // when none ever ran). For the headless runner and tests, never for the
  // GUI thread.
  std::optional<RunEnd> waitForEnd();
  // The same with a time limit; empty on time-out as well.
  std::optional<RunEnd> waitForEnd(std::chrono::nanoseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Ends the process now with `exitCode`, after flushing stdout, stderr and the
// C++ standard streams; no static destructor runs and no run is waited for.
// Safe while a run's thread is inside a transfer.
[[noreturn]] void endProcess(int exitCode);

}  // namespace core
