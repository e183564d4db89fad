// SPDX-License-Identifier: MIT
#include "ui/gui_run_observer.h"

#include <QMetaObject>
#include <QString>

#include "ui/main_window.h"
#include "ui/run_status_bar.h"
#include "ui/transfers_model.h"

namespace ui {

template <class Fn>
void GuiRunObserver::post(Fn&& fn) {
  // The lock only orders posting against detach(): a call posted under it
  // reaches the window's event queue before the window can be destroyed,
  // and Qt drops queued calls of a destroyed context object.
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return;
  AppWindow* window = window_;
  QMetaObject::invokeMethod(
      window, [window, fn = std::forward<Fn>(fn)] { fn(*window); }, Qt::QueuedConnection);
}

void GuiRunObserver::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = nullptr;
}

void GuiRunObserver::appendLog(const std::string& line) {
  post([text = QString::fromStdString(line)](AppWindow& w) { w.appendLogLine(text); });
}

void GuiRunObserver::clearLog() {
  post([](AppWindow& w) { w.clearLog(); });
}

void GuiRunObserver::setRunning(bool running) {
  post([running](AppWindow& w) {
    w.setRunning(running);
    if (running) w.runStatus().runStarted();
  });
}

void GuiRunObserver::currentSetup(const std::string& trId, const std::string& name) {
  post([trId, name = QString::fromStdString(name)](AppWindow& w) {
    w.transfersModel()->setRunningSetup(trId);
    w.runStatus().currentSetup(name);
  });
}

void GuiRunObserver::fileProgress(const core::FileProgress& progress) {
  post([progress](AppWindow& w) { w.runStatus().fileProgress(progress); });
}

void GuiRunObserver::nextPass(std::chrono::system_clock::time_point at) {
  post([at](AppWindow& w) { w.runStatus().nextPass(at); });
}

void GuiRunObserver::runEnded(const core::RunOutcome& outcome) {
  post([outcome](AppWindow& w) { w.runStatus().runEnded(outcome); });
}

}  // namespace ui
