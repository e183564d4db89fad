// SPDX-License-Identifier: MIT
#include "ui/run_status_bar.h"

#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>

#include "run/run_status_text.h"

namespace ui {

namespace {

// Shows a run's events as text in one status bar label and marks the window when a run fails. The
// countdown timer and nextPassAt_ belong together: nextPass sets both and tick redraws from them,
// while runStarted, currentSetup and runEnded stop and clear them. fileProgress leaves them alone,
// so currentSetup has to come first after a wait, or the next tick would replace the progress
// text. errorMarked_ is set by a failed run and lets the next runStarted undo the marks.
constexpr int kCountdownStepMs = 1000;

}  // namespace

QIcon withErrorMark(const QIcon& icon) {
  QList<QSize> sizes = icon.availableSizes();
  // Some icons report no sizes of their own; 16 and 32 pixels are tried then. An icon that yields
  // no pixmap gives an empty result.
  if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(32, 32)};
  QIcon marked;
  for (const QSize& size : sizes) {
    QPixmap pixmap = icon.pixmap(size);
    if (pixmap.isNull()) continue;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The mark takes half the width but at least 6 pixels: a 32-pixel image gets a 16-pixel mark
    // at (16, 16) with a 2-pixel outline.
    const int side = std::max(6, pixmap.width() / 2);
    const QRect mark(pixmap.width() - side, pixmap.height() - side, side, side);
    painter.setPen(QPen(Qt::white, std::max(1, side / 8)));
    painter.setBrush(QColor(220, 30, 30));
    painter.drawEllipse(mark.adjusted(0, 0, -1, -1));
    painter.end();
    marked.addPixmap(pixmap);
  }
  return marked;
}

RunStatusBar::RunStatusBar(QMainWindow* window, QIcon appIcon)
    : QObject(window), window_(window), appIcon_(std::move(appIcon)) {
  label_ = new QLabel(window);
  label_->setObjectName(QStringLiteral("runStatusLabel"));
  label_->setTextFormat(Qt::PlainText);
  QStatusBar* bar = window->statusBar();
  bar->setObjectName(QStringLiteral("runStatusBar"));
  bar->addWidget(label_, 1);
  countdown_ = new QTimer(this);
  countdown_->setInterval(kCountdownStepMs);
  connect(countdown_, &QTimer::timeout, this, &RunStatusBar::tick);
  // The tray is the default notifier until setNotifier replaces it.
  notifier_ = [this](const QString& title, const QString& text) { notifyByTray(title, text); };
}

void RunStatusBar::show(const std::string& text) {
  label_->setText(QString::fromStdString(text));
}

void RunStatusBar::runStarted() {
  countdown_->stop();
  nextPassAt_.reset();
  label_->clear();
  if (errorMarked_) {
    errorMarked_ = false;
    window_->setWindowIcon(appIcon_);
    // The tray icon is only hidden, so the next failure can reuse it. It is null when no tray
    // message was ever shown, for instance with another notifier.
    if (tray_ != nullptr) tray_->hide();
  }
}

void RunStatusBar::currentSetup(const QString& name) {
  if (name.isEmpty()) return;  // the last file's text stays until something new happens
  countdown_->stop();
  nextPassAt_.reset();
  show(core::currentSetupText(name.toStdString()));
}

void RunStatusBar::fileProgress(const core::FileProgress& progress) {
  show(core::progressText(progress));
}

void RunStatusBar::nextPass(std::chrono::system_clock::time_point at) {
  nextPassAt_ = at;
  // Drawn at once, because the timer's first tick comes a second later. nextPassAt_ must be set
  // before, as tick does nothing without it. For a time already past, the timer started below
  // stops at its first tick.
  tick();
  countdown_->start();
}

void RunStatusBar::tick() {
  if (!nextPassAt_) return;
  const auto now = std::chrono::system_clock::now();
  show(core::nextPassText(*nextPassAt_) + core::countdownText(*nextPassAt_, now));
  // The text is drawn before the timer stops, so the final countdown text stays until another
  // event replaces it.
  if (now >= *nextPassAt_) countdown_->stop();
}

void RunStatusBar::runEnded(const core::RunOutcome& outcome) {
  countdown_->stop();
  nextPassAt_.reset();
  const std::string text = core::lastRunText(outcome);
  show(text);
  // Other endings leave just their text; the icon mark and the notification are for Failed alone.
  if (outcome.end != core::RunEnd::Failed) return;
  errorMarked_ = true;
  window_->setWindowIcon(withErrorMark(appIcon_));
  if (notifier_) notifier_(QStringLiteral("Quorbelix"), QString::fromStdString(text));
}

void RunStatusBar::notifyByTray(const QString& title, const QString& text) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  if (tray_ == nullptr) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip(QStringLiteral("Quorbelix"));
    // A click on the mark brings the window up.
    connect(tray_, &QSystemTrayIcon::activated, window_, [w = window_] {
      w->showNormal();
      w->raise();
      w->activateWindow();
    });
  }
  // The order matters: Qt wants an icon before the tray entry is shown, and shows a message only
  // for a visible entry.
  tray_->setIcon(withErrorMark(appIcon_));
  tray_->show();
  tray_->showMessage(title, text, QSystemTrayIcon::Warning);
}

}  // namespace ui
