// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "run/run_observer.h"

class QLabel;
class QMainWindow;
class QSystemTrayIcon;
class QTimer;

namespace ui {

// The main window's bottom line: which setup the run is at, the file moving
// (bytes, rate, time left), the time of the next pass counting down, and how
// the last run ended. A run that an error ended leaves its text there, a mark
// on the window's icon and a desktop notification, so that an unattended run
// does not fail unnoticed; the next run takes the mark away. GUI thread only.
class RunStatusBar : public QObject {
  Q_OBJECT

 public:
  // Shows the desktop notification with this title and text.
  using Notifier = std::function<void(const QString& title, const QString& text)>;

  // Puts its label into `window`'s status bar. `appIcon` is the window's own
  // icon; the error mark is drawn on a copy of it.
  RunStatusBar(QMainWindow* window, QIcon appIcon);

  QLabel* label() const { return label_; }
  bool errorMarked() const { return errorMarked_; }

  void runStarted();
  void currentSetup(const QString& name);
  void fileProgress(const core::FileProgress& progress);
  void nextPass(std::chrono::system_clock::time_point at);
  void runEnded(const core::RunOutcome& outcome);

  // Replaces the desktop notification (a tray message where the desktop has
  // a tray, nothing elsewhere); tests record with it.
  void setNotifier(Notifier notifier) { notifier_ = std::move(notifier); }

 private:
  void show(const std::string& text);
  void tick();
  void notifyByTray(const QString& title, const QString& text);

  QMainWindow* window_;
  QIcon appIcon_;
  QLabel* label_;
  QTimer* countdown_;
  std::optional<std::chrono::system_clock::time_point> nextPassAt_;
  bool errorMarked_ = false;
  Notifier notifier_;
  QSystemTrayIcon* tray_ = nullptr;  // made at the first notification
};

// `icon` with a red round mark in its lower right corner, in every size the
// icon has.
QIcon withErrorMark(const QIcon& icon);

}  // namespace ui
