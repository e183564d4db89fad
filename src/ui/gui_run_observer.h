// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <mutex>

#include "run/run_observer.h"

namespace ui {

class AppWindow;

// Carries a run's calls over to the GUI thread: each call is posted as a
// queued call bound to the window, so calls apply in the order they were
// issued (from whichever thread) and a call still queued when the window goes
// is dropped with it. Posting never waits for the GUI thread.
class GuiRunObserver : public core::RunObserver {
 public:
  explicit GuiRunObserver(AppWindow* window) : window_(window) {}

  // From the GUI thread, before the window goes: later calls are dropped.
  void detach();

  void appendLog(const std::string& line) override;
  void clearLog() override;
  void setRunning(bool running) override;
  void currentSetup(const std::string& trId, const std::string& name) override;
  void fileProgress(const core::FileProgress& progress) override;
  void nextPass(std::chrono::system_clock::time_point at) override;
  void runEnded(const core::RunOutcome& outcome) override;

 private:
  template <class Fn>
  void post(Fn&& fn);

  std::mutex mutex_;
  AppWindow* window_;  // guarded by mutex_; null once detached
};

}  // namespace ui
