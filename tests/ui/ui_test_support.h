// SPDX-License-Identifier: MIT
// Fixture pieces the offscreen window tests share: a private application-data
// folder, an exit seam that throws, blank window images, modal dialog
// answering and standard-error capture.
#pragma once

#include <unistd.h>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "kvo/store.h"
#include "setup/app_paths.h"
#include "ui/app_shell.h"
#include "ui/main_window.h"

namespace ui_test {

// Thrown in place of ending the process, so fatal paths can be watched.
struct ProgramEnded : std::runtime_error {
  explicit ProgramEnded(int c) : std::runtime_error("program ended"), code(c) {}
  int code;
};

// Makes every exit of the program throw ProgramEnded; returns the handler it
// replaced, for the fixture to put back.
inline ui::ExitHandler throwOnExit() {
  return ui::setExitHandler([](int code) { throw ProgramEnded(code); });
}

// Points XDG_CONFIG_HOME at `dir`, so the test never touches the real
// ~/.config, and gives the data file path inside it. False when the
// application folder cannot be made.
inline bool useConfigHome(const QTemporaryDir& dir, std::string& configPath) {
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  std::string appDir;
  if (!core::appDataDir(appDir).isOk()) return false;
  configPath = core::configPath(appDir);
  return true;
}

// The raw bytes stored under `key`; false when the store does not open.
inline bool readStoredBytes(const std::string& configPath, const std::string& key,
                            std::string& bytes) {
  std::unique_ptr<kvo::Store> store;
  kvo::Error err = kvo::Store::New(configPath, store);
  if (err || !store) return false;
  (void)store->GetBytes(key, bytes);
  store->Close();
  return true;
}

inline ui::WindowImages blankImages() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::gray);
  const QIcon icon(pixmap);
  return {icon, icon, icon, icon, icon, icon, icon, icon, icon};
}

template <class W>
W* child(QWidget& parent, const char* name) {
  return parent.findChild<W*>(QString::fromLatin1(name));
}

// Calls `act` with the modal dialog of type D as soon as it is up. A dialog
// that `act` leaves open is closed after ten seconds with result -99, so a
// failing test ends instead of hanging.
template <class D>
void onModal(std::function<void(D&)> act) {
  auto* timer = new QTimer(qApp);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(timer, &QTimer::timeout, [timer, act, clock] {
    if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      QPointer<D> guarded(d);
      QTimer::singleShot(10000, d, [guarded] {
        if (guarded && guarded->isVisible()) guarded->done(-99);
      });
      act(*d);
    } else if (clock->elapsed() > 10000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

// The controls under `root` that take the keyboard focus but have no name a
// screen reader could say (an accessible name, or a caption whose buddy the
// control is); a spin box's own line edit counts as the spin box.
inline QStringList unnamedControls(QWidget& root) {
  QStringList unnamed;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(&root)) continue;
    if (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) != nullptr) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (a == nullptr || a->text(QAccessible::Name).trimmed().isEmpty()) {
      unnamed << QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') +
                     w->objectName();
    }
  }
  return unnamed;
}

// Before the QApplication exists: makes the offscreen platform show the
// screens described by `screensJson` (the "screens" array of its
// configuration file, e.g. [{"name": "s", "x": 0, "y": 0, "width": 1920,
// "height": 1080}]). The file is written into `dir`, which must outlive the
// application. False when it cannot be written.
inline bool useOffscreenScreens(const QTemporaryDir& dir, const QByteArray& screensJson) {
  const QString path = dir.filePath(QStringLiteral("screens.json"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write("{\"screens\": " + screensJson + "}");
  file.close();
  qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).toUtf8());
  return true;
}

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string take() {
    restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

}  // namespace ui_test
