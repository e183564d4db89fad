// SPDX-License-Identifier: MIT
#include "ui/app_shell.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <cstdio>
#include <memory>
#include <utility>

#include "kvo/repair.h"
#include "kvo/store.h"
#include "platform/app_dirs.h"
#include "run/run_controller.h"
#include "setup/app_paths.h"
#include "setup/config.h"
#include "setup/data_upkeep.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/window_state.h"

namespace ui {

namespace {

ExitHandler& exitHandler() {
  static ExitHandler handler;
  return handler;
}

// The window-state file lives in the application-data folder; its path is
// known before the folder is checked by initAppDir (the folder is made here
// when missing; a failure is reported by initAppDir just after).
QString windowStatePath() {
  std::string dir;
  // A folder that cannot be made is reported by initAppDir, one step later.
  (void)platform::AppDataDir(core::kOrgName, core::kProductName, dir);
  if (dir.empty()) return {};
  return QDir(QString::fromStdString(dir)).filePath(QString::fromLatin1(WindowState::kFileName));
}

// Says once, at start, that the data file is damaged before its last record:
// what loaded is listed, nothing is written, and how to mend it.
void showDamagedFileBox(const std::string& configPath, const std::string& damage) {
  const QString path = QString::fromStdString(configPath);
  showMessageBox(
      nullptr, QStringLiteral("Damaged Data File"),
      QStringLiteral("The data file %1 is damaged before its last record:\n%2\n\n"
                     "The transfer setups that could be read are listed, but no change will be "
                     "saved until the file is mended. Close Quorbelix, then run\n\n"
                     "quorbelix-kv \"%1\" check\n"
                     "quorbelix-kv \"%1\" repair\n\n"
                     "repair keeps a copy of the damaged file beside it.")
          .arg(path, QString::fromStdString(damage)),
      BoxIcon::Warning);
}

}  // namespace

// A torn tail (the last record cut short by a crash) is no reason to stop:
// the file is cut back to its last whole record, a copy of the damaged file
// is kept beside it, one diagnostic line says so, and the store is opened
// again. Damage before the last record is never cut: cutting there would
// drop every record after it. The file stays as it is, the store gives what
// loaded and refuses to write, and a box says so once. Every other failure
// is the store warning.
std::unique_ptr<kvo::Store> openStartupStore(const std::string& configPath) {
  std::unique_ptr<kvo::Store> store;
  kvo::Error err = kvo::Store::New(configPath, store);
  if (store && store->tailDamaged()) {
    store->Close();
    store.reset();
    kvo::RepairReport report;
    if (kvo::Error repairErr = kvo::Repair(configPath, report, kvo::RepairScope::TornTailOnly)) {
      writeDiagnostic("Can not repair " + configPath + ": " + repairErr.message());
      ShowWarning();
    }
    if (report.cut) {
      writeDiagnostic("Repaired " + configPath + ": cut " +
                      std::to_string(report.originalSize - report.keptSize) +
                      " bytes of a damaged last record at offset " +
                      std::to_string(report.keptSize) +
                      (report.damage.empty() ? std::string() : " (" + report.damage + ")") +
                      "; the damaged file was copied to " + report.copyPath);
    }
    err = kvo::Store::New(configPath, store);
  }
  if (store && store->damagedInside()) {
    showDamagedFileBox(configPath, err.message());
    return store;
  }
  if (!store || err || store->tailDamaged()) ShowWarning();
  return store;
}

void writeDiagnostic(std::string_view text) {
  const QString stamp =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
  std::string line = stamp.toStdString();
  line += ' ';
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

ExitHandler setExitHandler(ExitHandler handler) {
  return std::exchange(exitHandler(), std::move(handler));
}

void endProgram(int code) {
  if (exitHandler()) exitHandler()(code);
  // A run may be going on its own thread: end without static destructors.
  core::endProcess(code);
}

void fatal(std::string_view text) {
  writeDiagnostic(text);
  endProgram(1);
}

void ShowWarning() {
  showMessageBox(nullptr, QStringLiteral("Warning"),
                 QStringLiteral("Can not open configuration file. Contact support"),
                 BoxIcon::Warning);
  endProgram(1);
}

std::string initAppDir() {
  std::string dir;
  if (core::Status st = core::appDataDir(dir); !st.isOk()) {
    showMessageBox(nullptr, QStringLiteral("Error"),
                   QStringLiteral("Unable to access APPDATA folder. Contact support"),
                   BoxIcon::Error);
    endProgram(1);
  }
  return core::configPath(dir);
}

int runApplication(int& argc, char** argv, const std::function<void(AppWindow&)>& afterStart) {
  QCoreApplication::setOrganizationName(QString::fromLatin1(core::kOrgName));
  QCoreApplication::setApplicationName(QString::fromLatin1(core::kProductName));
  QApplication app(argc, argv);

  WindowState state(windowStatePath());
  if (QString error; !state.load(error)) fatal(error.toStdString());

  const std::string configPath = initAppDir();
  for (const std::string& problem : core::makeFilesPrivate(core::appDirOf(configPath))) {
    writeDiagnostic(problem);
  }
  std::unique_ptr<kvo::Store> store = openStartupStore(configPath);

  core::Config config;
  core::loadStartupConfig(*store, config);  // read and write errors are no reason to stop
  // Before any command opens a store of its own: compaction needs the file
  // to itself.
  for (const std::string& problem : core::keepDataFileSafe(*store, configPath).problems) {
    writeDiagnostic(problem);
  }

  bool runLeftGoing = false;
  if (core::Status st = RunMainWindow(config, configPath, &state, &runLeftGoing, afterStart);
      !st.isOk()) {
    fatal(st.message());
  }
  if (QString error; !state.save(error)) fatal(error.toStdString());
  store->Close();
  // The window is gone and the run cut off from it; the run is not waited for.
  if (runLeftGoing) core::endProcess(0);
  return 0;
}

}  // namespace ui
