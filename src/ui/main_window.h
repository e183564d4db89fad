// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

class QAction;
class QPlainTextEdit;
class QSplitter;
class QTableView;

namespace core {
struct Config;
struct RunSettings;
struct Transfer;
class RunController;
}  // namespace core

namespace platform {
class RunLock;
}  // namespace platform

namespace ui {

class Conditions;
class GuiRunObserver;
class RunStatusBar;
class TransfersModel;
class WindowState;

// The window's icon and the eight command images, loaded before the window
// exists (a missing file ends the program there, see loadWindowImages).
struct WindowImages {
  QIcon app;
  QIcon newImage, runImage, runOneImage, settImage, stopImage, delImage, editImage, exitImage;
};

// Loads "app.ico" and the eight 16-pixel images from beside the executable,
// in the order the window needs them; a missing or unreadable file is a fatal
// diagnostic ("Can not find <name>") and the program ends with exit code 1.
WindowImages loadWindowImages();

// The main window: the list of transfer setups over the log pane, one menu, a
// tool bar, and the eight commands. Every command handler is an operation of
// it. Lives on the GUI thread.
class AppWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the whole window (all conditions false: every command but Settings
  // and Exit disabled, the list too). `config` and `configPath` must outlive
  // the window. With a window state, the placement, the split and the list
  // columns are taken from it here and stored back by saveState().
  // `runSettings` (tests) shortens the wait between passes or replaces the
  // connection; null: the real ones.
  AppWindow(core::Config& config, std::string configPath, const WindowImages& images,
            WindowState* state = nullptr, const core::RunSettings* runSettings = nullptr,
            QWidget* parent = nullptr);
  ~AppWindow() override;

  // Shows the window as it was left (maximised or not).
  void showRestored();

  // The start steps after creation: the not-running state, the window icon,
  // the first reload and, with AutoStart, a run of all setups.
  void start();

  // Writes placement, split and list columns into the window state given to
  // the constructor (nothing without one).
  void saveState();

  // --- for the command handlers (also those of the dialogs' files) ---
  core::Config& config() { return config_; }
  const std::string& configPath() const { return configPath_; }
  TransfersModel* transfersModel() { return transfersModel_; }
  QTableView* fieldsTA() { return fieldsTA_; }
  QPlainTextEdit* logTE() { return logTE_; }
  QSplitter* splitter() { return splitter_; }
  Conditions& conditions() { return *conditions_; }
  // The status bar's side of a run: file progress, next pass, how it ended.
  RunStatusBar& runStatus() { return *runStatus_; }
  // The run controller of this window; runs go on while dialogs are open.
  core::RunController& runController() { return *runController_; }

  // Rebuilds the catalogue from the data file; no row is current afterwards.
  // Ends the program through ShowWarning when the store cannot be opened.
  void ReloadTransfers();
  // Makes the row of the setup with this TrID current and selected (none
  // when it is not listed), so that Edit, Delete and Run Selected act on it.
  void selectSetup(const std::string& trId);
  // The catalogue's own record of the current row, or null.
  std::shared_ptr<core::Transfer> FindSel() const;

  // One time-stamped line into the log pane (any thread; kept in call order).
  void log(std::string_view message);

  // The running-state update: conditions and title ("Quorbelix - Running" /
  // "Quorbelix - Stopped"). GUI thread only; runs reach it through the observer.
  void setRunning(bool running);
  // The log pane's side of a run (GUI thread only).
  void appendLogLine(const QString& line);
  void clearLog();

  // The commands, shared by menu, tool bar and context menu.
  QAction* newAction = nullptr;
  QAction* editAction = nullptr;
  QAction* delAction = nullptr;
  QAction* runAction = nullptr;
  QAction* run1Action = nullptr;
  QAction* stopAction = nullptr;
  QAction* settAction = nullptr;
  QAction* exitAction = nullptr;

  // List commands (transfer_list_commands.cpp) and settings (settings_dialog.cpp).
  void newAction_Triggered();
  void editAction_Triggered();
  void delAction_Triggered();
  void settAction_Triggered();
  // Run commands (main_window.cpp), bound to the run controller.
  void runAction_Triggered();
  void run1Action_Triggered();
  void stopAction_Triggered();
  void exitAction_Triggered();

 protected:
  // While a run is going, asks once whether to stop it and quit; either
  // answer leaves a line in the log (and so in the kept log).
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildCommands(const WindowImages& images);
  void buildMenuAndToolBar();
  void buildClientArea();
  void restoreState();
  // Keeps the minimum size within the window's screen and brings a window
  // that lies off every screen back onto the nearest one.
  void fitToScreens();
  void currentRowChanged(int row);
  void applySplit();
  // Starts a run over `list` once this window holds the data file's run
  // lock; with another run going on the same setups (another window,
  // quorbelix-run) a box says so and nothing starts.
  void startRun(std::vector<std::shared_ptr<const core::Transfer>> list);

  core::Config& config_;
  std::string configPath_;
  WindowState* state_;
  QIcon appIcon_;
  bool restoreMaximized_ = false;
  std::vector<double> pendingShares_;  // the saved split, applied once the splitter has its size
  Conditions* conditions_ = nullptr;
  TransfersModel* transfersModel_ = nullptr;
  QTableView* fieldsTA_ = nullptr;
  QPlainTextEdit* logTE_ = nullptr;
  QSplitter* splitter_ = nullptr;
  RunStatusBar* runStatus_ = nullptr;
  std::shared_ptr<GuiRunObserver> observer_;
  std::unique_ptr<core::RunController> runController_;
  // Held from the start of a run until the window learns that it ended
  // (setRunning(false)); the system drops it with the process otherwise.
  std::unique_ptr<platform::RunLock> runLock_;
  bool closeAsked_ = false;  // the quit question is up
};

// Loads the images, builds the window, starts it and runs the message loop
// until the window closes; then stores the window's state into `state`. Gives
// an error only when the window could not be built. `runLeftGoing` tells
// whether a run was still going when the window closed. `afterStart` (test
// helpers only) is called once the window is shown and started.
core::Status RunMainWindow(core::Config& config, const std::string& configPath, WindowState* state,
                           bool* runLeftGoing = nullptr,
                           const std::function<void(AppWindow&)>& afterStart = {});

}  // namespace ui
