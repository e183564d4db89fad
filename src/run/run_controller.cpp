// SPDX-License-Identifier: MIT
#include "run/run_controller.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "run/activity_log.h"
#include "run/kept_log.h"
#include "run/stop_queue.h"
#include "transfer/download.h"
#include "transfer/pass_context.h"
#include "transfer/progress_meter.h"
#include "transfer/upload.h"

namespace core {
namespace {

// Hands every call on to the owner's observer until cutOff(); afterwards a
// run that is still going talks to nobody but the kept log, which gets every
// line, cut off or not. Calls are serialised, so the observer sees them one
// at a time and in issue order.
class Relay final : public RunObserver {
 public:
  Relay(RunObserver& target, const std::string& keptLogPath) : target_(&target) {
    if (!keptLogPath.empty()) kept_ = std::make_unique<KeptLog>(keptLogPath);
  }

  void cutOff() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }
  void appendLog(const std::string& line) override {
    std::lock_guard lock(mutex_);
    if (kept_) kept_->append(line);
    if (target_ != nullptr) target_->appendLog(line);
  }
  void clearLog() override {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->clearLog();
  }
  void setRunning(bool running) override {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->setRunning(running);
  }
  void currentSetup(const std::string& trId, const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->currentSetup(trId, name);
  }
  void fileProgress(const FileProgress& progress) override {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->fileProgress(progress);
  }
  void nextPass(std::chrono::system_clock::time_point at) override {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->nextPass(at);
  }
  void runEnded(const RunOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->runEnded(outcome);
  }

 private:
  std::mutex mutex_;
  RunObserver* target_;            // guarded by mutex_; null once cut off
  std::unique_ptr<KeptLog> kept_;  // null without a kept log
};

RunOutcome failedIn(const Transfer& tr, const Status& s) {
  return RunOutcome{RunEnd::Failed, tr.Name, s.message(), {}};
}

// The pause before the next pass: `interval` units, computed in 64 bits and
// held below the range where a deadline "now + pause" would overflow (a
// damaged record may hold any 32-bit value).
std::chrono::nanoseconds pauseOf(std::int32_t interval, std::chrono::nanoseconds unit) {
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 2;
  const std::int64_t perUnit = unit.count();
  if (perUnit > 0 && interval > kLongest / perUnit) return std::chrono::nanoseconds(kLongest);
  return std::chrono::nanoseconds(std::int64_t{interval} * perUnit);
}

}  // namespace

// What the run's thread and the controller share. The thread holds its own
// reference, so everything here outlives the controller if need be; only
// `config` and the observer behind `relay` belong to the owner, and the
// destructor takes both away under `mutex`.
struct RunController::Shared {
  Shared(RunObserver& observer, Config& cfg, RunSettings settings)
      : relay(observer, settings.keptLogPath),
        log(relay),
        progress(relay),
        connectOptions(std::move(settings.connect)),
        connector(std::move(settings.connector)),
        intervalUnit(settings.intervalUnit),
        passOptions(settings.pass),
        config(&cfg) {}

  Relay relay;
  ActivityLog log;
  ProgressMeter progress;  // used by the run's thread only
  StopChannel stops;
  const ConnectOptions connectOptions;
  const Connector connector;
  const std::chrono::nanoseconds intervalUnit;
  const PassOptions passOptions;

  // Lock order: mutex, then the log's and the relay's own locks.
  mutable std::mutex mutex;
  std::condition_variable ended;  // notified when `running` turns false
  Config* config;                 // guarded by mutex; null once the controller is gone
  bool running = false;           // guarded by mutex
  std::optional<RunEnd> lastEnd;  // guarded by mutex

  // The session gives up waiting for an agent or a server that does not
  // answer as soon as a stop signal waits in `stop`; the signal stays for
  // the pass's stop check.
  Status dial(const Transfer& tr, StopQueue& stop, std::unique_ptr<Session>& out) {
    if (connector) return connector(tr, log, out);
    ConnectOptions opts = connectOptions;
    opts.stopRequested = [&stop] { return stop.size() > 0; };
    return connect(tr, opts, log, out);
  }

  // Reads one setting as a whole value; empty once the controller is gone,
  // which ends the run.
  std::optional<std::int32_t> read(std::atomic<std::int32_t> Config::*field) const {
    std::lock_guard lock(mutex);
    if (config == nullptr) return std::nullopt;
    return (config->*field).load();
  }

  RunOutcome runTransfers(const RunList& list, StopQueue& stop);
  // Logs "Not run because of the error: '<Name>', ..." for the setups from
  // `from` to `to`, if any.
  void notReached(RunList::const_iterator from, RunList::const_iterator to);
  static void run(std::shared_ptr<Shared> self, RunList list, std::shared_ptr<StopQueue> stop);
};

void RunController::Shared::notReached(RunList::const_iterator from, RunList::const_iterator to) {
  if (from == to) return;
  std::string line = "Not run because of the error: ";
  for (auto it = from; it != to; ++it) {
    if (it != from) line += ", ";
    line += "'" + (*it)->Name + "'";
  }
  log.log(line);
}

// One connection per setup per pass, none held during the pause. Any error
// (already logged) or a taken stop signal ends the run.
RunOutcome RunController::Shared::runTransfers(const RunList& list, StopQueue& stop) {
  PassContext ctx{log, stop, passOptions, &progress};
  for (;;) {
    for (auto at = list.begin(); at != list.end(); ++at) {
      const Transfer& tr = **at;
      // An error ends the run; the setups after it in this pass are named, so
      // that nobody takes their untouched folders for moved ones.
      const auto failed = [&](const Status& s) {
        notReached(at + 1, list.end());
        return failedIn(tr, s);
      };
      relay.currentSetup(tr.TrID, tr.Name);
      std::unique_ptr<Session> session;
      if (Status dialled = dial(tr, stop, session)) return failed(dialled);
      if (session == nullptr) return failed(Status::error("no session was opened"));
      const Status moved =
          tr.Direction == 0 ? send(tr, session->sftp(), ctx) : receive(tr, session->sftp(), ctx);
      session->close();
      if (moved) {
        if (moved.message() == kStopping) return RunOutcome{RunEnd::Stopped, {}, {}, {}};
        return failed(moved);
      }
    }
    relay.currentSetup({}, {});

    const std::optional<std::int32_t> mode = read(&Config::ExecMode);
    if (!mode) return RunOutcome{RunEnd::Stopped, {}, {}, {}};
    if (*mode == 0) return RunOutcome{RunEnd::Completed, {}, {}, {}};

    const std::optional<std::int32_t> interval = read(&Config::Interval);
    if (!interval) return RunOutcome{RunEnd::Stopped, {}, {}, {}};
    if (*interval > 0) {
      const std::chrono::nanoseconds pause = pauseOf(*interval, intervalUnit);
      relay.nextPass(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(pause));
      if (stop.waitFor(pause)) return RunOutcome{RunEnd::Stopped, {}, {}, {}};
    } else if (stop.tryTake()) {
      // No pause, but the signal is still looked for between passes: a list
      // of empty folders makes no stop check of its own, and the run could
      // never be stopped.
      return RunOutcome{RunEnd::Stopped, {}, {}, {}};
    }
  }
}

void RunController::Shared::run(std::shared_ptr<Shared> self, RunList list,
                                std::shared_ptr<StopQueue> stop) {
  RunOutcome outcome{RunEnd::Failed, {}, {}, {}};
  try {
    outcome = self->runTransfers(list, *stop);
  } catch (const std::exception& e) {
    // Errors are values in the engine; this only keeps a stray exception from
    // ending the process and the run from staying "running" for ever.
    self->log.log(std::string("Error ") + e.what());
    outcome = RunOutcome{RunEnd::Failed, {}, e.what(), {}};
  }
  {
    // Under the lock that stop() holds from its signals to its line, so that
    // a run ended by those signals logs "Finished." after "Stop pressed...".
    std::lock_guard lock(self->mutex);
    self->log.log("Finished.");
    self->running = false;
    self->lastEnd = outcome.end;
    self->relay.currentSetup({}, {});
    outcome.endedAt = std::chrono::system_clock::now();
    self->relay.runEnded(outcome);
    self->relay.setRunning(false);
  }
  self->ended.notify_all();
}

RunController::RunController(RunObserver& observer, Config& config, RunSettings settings) {
  if (!settings.connector) initSsh();
  shared_ = std::make_shared<Shared>(observer, config, std::move(settings));
}

RunController::~RunController() {
  bool going;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->config = nullptr;
    shared_->relay.cutOff();
    going = shared_->running;
    if (going) shared_->stops.current()->put();
  }
  if (!thread_.joinable()) return;
  // A finished run's thread is only unwinding; a going one is not waited for.
  if (going) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool RunController::start(RunList list) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->running) return false;
  if (thread_.joinable()) thread_.join();  // the last run has ended; its thread is unwinding

  std::shared_ptr<StopQueue> stop = shared_->stops.renew();
  shared_->relay.clearLog();
  shared_->log.log("Started");
  shared_->running = true;
  shared_->relay.setRunning(true);
  try {
    thread_ = std::thread(&Shared::run, shared_, std::move(list), std::move(stop));
  } catch (const std::system_error& e) {
    shared_->log.log(std::string("Error ") + e.what());
    shared_->log.log("Finished.");
    shared_->running = false;
    shared_->lastEnd = RunEnd::Failed;
    shared_->relay.runEnded(
        RunOutcome{RunEnd::Failed, {}, e.what(), std::chrono::system_clock::now()});
    shared_->relay.setRunning(false);
    return false;
  }
  return true;
}

void RunController::stop() {
  // The lock orders a stop from another thread (the runner's signal watcher)
  // after start()'s new queue, and keeps the run from logging "Finished."
  // between the signals and the line.
  std::lock_guard lock(shared_->mutex);
  std::shared_ptr<StopQueue> queue = shared_->stops.current();
  queue->put();
  queue->put();
  shared_->log.log("Stop pressed... please wait");
}

void RunController::log(std::string_view message) {
  shared_->log.log(message);
}

bool RunController::isRunning() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::optional<RunEnd> RunController::lastEnd() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lastEnd;
}

std::optional<RunEnd> RunController::waitForEnd() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] { return !shared_->running; });
  return shared_->lastEnd;
}

std::optional<RunEnd> RunController::waitForEnd(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->ended.wait_for(lock, timeout, [&] { return !shared_->running; })) {
    return std::nullopt;
  }
  return shared_->lastEnd;
}

void endProcess(int exitCode) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

}  // namespace core
