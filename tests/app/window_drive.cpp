// SPDX-License-Identifier: MIT
// Test helper: the window program with a remote control. It runs the same
// start sequence as quorbelix, then does what QBX_TEST_DRIVE says (this
// variable exists for this helper only; the program reads none):
//   close               close the window at once
//   close-when-running  close it as soon as the title shows a run, answering
//                       the quit question with OK
//   arrange             move and size the window, the split and two columns, then close
//   maximize            maximise the window, then close
//   report              print placement, split and column widths, then close
//   screenshot=<file>   wait a moment, save the window's picture, then close
// It prints "key: value" lines on standard output.
#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "setup/app_paths.h"
#include "ui/app_shell.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/transfers_model.h"

namespace {

void say(const std::string& key, const QString& value) {
  std::printf("%s: %s\n", key.c_str(), qPrintable(value));
  std::fflush(stdout);
}

void drive(ui::AppWindow& w) {
  const QString mode = qEnvironmentVariable("QBX_TEST_DRIVE");
  std::string appDir;
  if (core::appDataDir(appDir)) say("app folder", "unavailable");
  say("settings.ini while open",
      QFileInfo::exists(QString::fromStdString(appDir) + "/settings.ini") ? "present" : "absent");
  say("rows", QString::number(w.transfersModel()->rowCount()));

  if (mode == "close") {
    QTimer::singleShot(0, &w, [&w] { w.close(); });
  } else if (mode == "close-when-running") {
    // The quit question is answered OK (stop it and quit) and said.
    ui::setBoxHandler([](const ui::BoxRequest& box) {
      say("asked", box.text);
      return ui::kResultOk;
    });
    auto* timer = new QTimer(&w);
    QObject::connect(timer, &QTimer::timeout, &w, [&w] {
      if (w.windowTitle() == "Quorbelix - Running") {
        say("title", w.windowTitle());
        w.close();
      }
    });
    timer->start(20);
  } else if (mode == "arrange") {
    QTimer::singleShot(0, &w, [&w] {
      w.setGeometry(60, 70, 1320, 820);
      w.splitter()->setSizes({250, 500});
      w.fieldsTA()->setColumnWidth(0, 150);
      w.fieldsTA()->setColumnWidth(2, 120);
      QTimer::singleShot(50, &w, [&w] { w.close(); });
    });
  } else if (mode == "maximize") {
    QTimer::singleShot(0, &w, [&w] {
      w.showMaximized();
      QTimer::singleShot(50, &w, [&w] { w.close(); });
    });
  } else if (mode == "report") {
    QTimer::singleShot(50, &w, [&w] {
      const QRect g = w.normalGeometry();
      say("geometry", QString("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
      say("maximized", w.isMaximized() ? "yes" : "no");
      const QList<int> sizes = w.splitter()->sizes();
      say("split", QString("%1 %2").arg(sizes[0]).arg(sizes[1]));
      QStringList widths;
      for (int c = 0; c < ui::TransfersModel::ColumnCount; ++c) {
        widths << QString::number(w.fieldsTA()->columnWidth(c));
      }
      say("columns", widths.join(' '));
      w.close();
    });
  } else if (mode.startsWith("screenshot=")) {
    const QString file = mode.mid(int(std::strlen("screenshot=")));
    QTimer::singleShot(1500, &w, [&w, file] {
      say("saved", w.grab().save(file) ? file : "failed");
      w.close();
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ui::runApplication(argc, argv, drive);
}
