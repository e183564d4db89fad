// SPDX-License-Identifier: MIT
// The main window on the offscreen platform: the enabling of the commands in
// every state, in the menu, on the tool bar and in the context menu alike;
// shortcuts; reloads; AutoStart; the window state; run events from another
// thread.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/activity_log.h"
#include "run/run_controller.h"
#include "run/run_status_text.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "support/test_sshd.h"
#include "ui/app_shell.h"
#include "ui/conditions.h"
#include "ui/gui_run_observer.h"
#include "ui/images.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/run_status_bar.h"
#include "ui/transfers_model.h"
#include "ui/window_state.h"
#include "ui_test_support.h"

using ui::AppWindow;
using ui_test::blankImages;
using ui_test::ProgramEnded;

namespace {

core::Transfer setup(const std::string& id, const std::string& name) {
  core::Transfer tr;
  tr.TrID = id;
  tr.Name = name;
  tr.Server = "127.0.0.1";
  tr.Port = 1;  // nothing listens: a run of it ends at once with its error line
  tr.LoginName = "user";
  tr.LocalDir = "/nonexistent-local";
  tr.RemoteDir = ".";
  return tr;
}

// Enabled states of the seven guarded commands and the list view.
struct Expected {
  bool newRun;       // New, Run All
  bool selectedOps;  // Edit, Delete, Run Selected
  bool stop;
  bool list;
};

// Holds the run lock of a data file in a child process, as another window or
// quorbelix-run would, until release() or the end of the object. The child
// makes only async-signal-safe calls: this process has threads.
class OtherProcessRuns {
 public:
  explicit OtherProcessRuns(const std::string& configPath) {
    const std::string lockPath = configPath + ".run-lock";
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(hold_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char byte;
      while (::read(hold_[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    char ok = '0';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~OtherProcessRuns() { release(); }
  OtherProcessRuns(const OtherProcessRuns&) = delete;
  OtherProcessRuns& operator=(const OtherProcessRuns&) = delete;

  bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(hold_[1]);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool locked_ = false;
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::string configPath_;
  core::Config config_;
  std::unique_ptr<AppWindow> window_;
  ui::ExitHandler previousExit_;
  std::shared_ptr<std::atomic<bool>> releaseConnects_;
  std::unique_ptr<core::RunSettings> runSettings_;

  AppWindow& makeWindow(ui::WindowState* state = nullptr) {
    window_ =
        std::make_unique<AppWindow>(config_, configPath_, blankImages(), state, runSettings_.get());
    return *window_;
  }

  // Runs of the next window hold in their first connection until the test ends.
  void makeConnectsHang() {
    runSettings_ = std::make_unique<core::RunSettings>();
    auto release = releaseConnects_;
    runSettings_->connector = [release](const core::Transfer&, core::ActivityLog&,
                                        std::unique_ptr<core::Session>&) {
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return core::Status::error("released");
    };
  }

  // Shows and starts the window, and waits until the running state is shown.
  AppWindow& startWindow(ui::WindowState* state = nullptr) {
    AppWindow& w = makeWindow(state);
    w.showRestored();
    w.start();
    QApplication::setActiveWindow(&w);
    if (!QTest::qWaitForWindowActive(&w)) qWarning("window not active");
    return w;
  }

  void storeSetups(int n) {
    for (int i = 0; i < n; ++i) {
      core::Transfer tr = setup("id" + std::to_string(i), "Setup " + std::to_string(i));
      QVERIFY(core::storeTransfer(configPath_, tr).isOk());
    }
  }

  // A run that stays: repeated mode over an empty list waits Interval minutes.
  void makeRunsWait() {
    config_.ExecMode = 1;
    config_.Interval = 5;
  }

  void selectRow(AppWindow& w, int row) {
    w.fieldsTA()->setCurrentIndex(w.transfersModel()->index(row, 0));
  }

  void checkState(AppWindow& w, const Expected& e) {
    struct Cmd {
      QAction* action;
      bool enabled;
    };
    const Cmd cmds[] = {
        {w.newAction, e.newRun},      {w.runAction, e.newRun},       {w.editAction, e.selectedOps},
        {w.delAction, e.selectedOps}, {w.run1Action, e.selectedOps}, {w.stopAction, e.stop},
        {w.settAction, true},         {w.exitAction, true},
    };
    auto* bar = w.findChild<QToolBar*>("toolBar");
    QVERIFY(bar);
    for (const Cmd& c : cmds) {
      QVERIFY2(c.action->isEnabled() == c.enabled, qPrintable(c.action->text()));
      // The tool bar's button follows the same command object.
      if (QWidget* button = bar->widgetForAction(c.action)) {
        QVERIFY2(button->isEnabled() == c.enabled, qPrintable(c.action->text()));
      }
    }
    // The menu and the context menu hold the very same command objects.
    QMenu menu;
    menu.addActions(w.fieldsTA()->actions());
    for (QAction* a : menu.actions()) {
      if (a->isSeparator()) continue;
      QVERIFY(a == w.editAction || a == w.delAction || a == w.run1Action);
    }
    QCOMPARE(w.fieldsTA()->isEnabled(), e.list);
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(ui_test::useConfigHome(*dir_, configPath_));
    config_.ExecMode = 0;
    config_.Interval = 5;
    config_.AutoStart = false;
    previousExit_ = ui_test::throwOnExit();
    releaseConnects_ = std::make_shared<std::atomic<bool>>(false);
    runSettings_.reset();
  }

  void cleanup() {
    *releaseConnects_ = true;
    window_.reset();
    ui::setExitHandler(std::move(previousExit_));
    dir_.reset();
  }

  void commandsMenuAndToolBarInTheirOrder() {
    AppWindow& w = makeWindow();
    QMenu* menu = w.menuBar()->findChild<QMenu*>("ftpSetupMenu");
    QVERIFY(menu);
    QCOMPARE(menu->title(), QString("&FTP Setup"));
    QStringList menuTexts;
    for (QAction* a : menu->actions()) menuTexts << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(menuTexts, QStringList({"New", "Edit", "Delete", "-", "Run All", "Run Selected",
                                     "Stop", "-", "Settings", "-", "Exit"}));
    QStringList barTexts;
    for (QAction* a : w.findChild<QToolBar*>("toolBar")->actions()) {
      barTexts << (a->isSeparator() ? "-" : a->text());
    }
    QCOMPARE(barTexts, QStringList({"New", "Run All", "Run Selected", "Stop", "-", "Edit", "Delete",
                                    "-", "Settings"}));
    QStringList contextTexts;
    for (QAction* a : w.fieldsTA()->actions()) contextTexts << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(contextTexts, QStringList({"Edit", "Delete", "-", "Run Selected"}));
    QCOMPARE(w.fieldsTA()->contextMenuPolicy(), Qt::ActionsContextMenu);

    QCOMPARE(w.newAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    QCOMPARE(w.delAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
    QCOMPARE(w.runAction->shortcut(), QKeySequence(Qt::Key_F5));
    QCOMPARE(w.run1Action->shortcut(), QKeySequence(Qt::Key_F9));
    QCOMPARE(w.stopAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    QVERIFY(w.editAction->shortcut().isEmpty());
    QVERIFY(w.settAction->shortcut().isEmpty());
    QVERIFY(w.exitAction->shortcut().isEmpty());
  }

  void windowLayoutAndTexts() {
    AppWindow& w = makeWindow();
    QCOMPARE(w.objectName(), QString("mainWindow"));
    QCOMPARE(w.windowTitle(), QString("Quorbelix - "));
    QCOMPARE(w.minimumSize(), QSize(1200, 700));
    QCOMPARE(w.fieldsTA()->objectName(), QString("fieldsView"));
    QCOMPARE(w.splitter()->objectName(), QString("vSplitter"));
    QCOMPARE(w.splitter()->orientation(), Qt::Vertical);
    QCOMPARE(w.splitter()->widget(0), w.fieldsTA());
    QCOMPARE(w.splitter()->widget(1), w.logTE());
    QCOMPARE(w.logTE()->toPlainText(),
             QString("Log is empty. Press New to add translations or press Run to execute"));
    QCOMPARE(w.logTE()->toolTip(), QString("Processing log. Right click to get pop up menu"));
    QVERIFY(!w.logTE()->isReadOnly());
    QCOMPARE(w.fieldsTA()->toolTip(),
             QString("Fields for current translation. Right click to get pop up menu"));
    const QStringList titles{"Transfer Name",   "FTP Server", "Login Name",
                             "Local Directory", "Direction",  "Remote Directory"};
    const int widths[] = {180, 180, 100, 300, 90, 300};
    for (int c = 0; c < 6; ++c) {
      QCOMPARE(w.transfersModel()->headerData(c, Qt::Horizontal).toString(), titles[c]);
      if (c < 5) QCOMPARE(w.fieldsTA()->columnWidth(c), widths[c]);
    }
    QHeaderView* header = w.fieldsTA()->horizontalHeader();
    QVERIFY(header->stretchLastSection());
    QVERIFY(!header->sectionsMovable());
    QCOMPARE(w.fieldsTA()->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(w.fieldsTA()->alternatingRowColors());
    QCOMPARE(w.fieldsTA()->palette().color(QPalette::AlternateBase), QColor(245, 245, 250));
  }

  void enablingTableInEveryState() {
    storeSetups(2);
    makeConnectsHang();
    AppWindow& w = makeWindow();
    // During creation all three conditions are false.
    checkState(w, {false, false, false, false});

    w.showRestored();
    w.start();
    QCOMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    QCOMPARE(w.transfersModel()->rowCount(), 2);
    checkState(w, {true, false, false, true});

    selectRow(w, 1);
    QVERIFY(w.FindSel());
    checkState(w, {true, true, false, true});

    w.runAction->trigger();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    checkState(w, {false, false, true, false});
    QVERIFY(w.settAction->isEnabled());
  }

  void focusAloneMakesNoRowCurrent() {
    storeSetups(1);
    AppWindow& w = startWindow();
    w.fieldsTA()->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    QVERIFY(!w.FindSel());
    checkState(w, {true, false, false, true});
  }

  void shortcutsDoNothingWhileDisabled() {
    makeRunsWait();
    ui::ScriptedBoxes boxes;
    AppWindow& w = startWindow();
    const QString initial = w.logTE()->toPlainText();

    // No current row: Delete and Run Selected are disabled, so neither the
    // "Select Item" box nor anything else appears.
    QTest::keyClick(&w, Qt::Key_D, Qt::ControlModifier);
    QTest::keyClick(&w, Qt::Key_F9);
    // Not running: Stop is disabled and logs nothing.
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    QApplication::processEvents();
    QVERIFY(boxes.boxes().empty());
    QCOMPARE(w.logTE()->toPlainText(), initial);

    // F5 is enabled: the run starts.
    QTest::keyClick(&w, Qt::Key_F5);
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    QTRY_VERIFY(w.logTE()->toPlainText().contains(" Started\n"));
    // Running: F5 and Ctrl+N are disabled; Ctrl+Q stops.
    QTest::keyClick(&w, Qt::Key_F5);
    QTest::keyClick(&w, Qt::Key_N, Qt::ControlModifier);
    QApplication::processEvents();
    QVERIFY(boxes.boxes().empty());
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    const QString log = w.logTE()->toPlainText();
    QCOMPARE(log.count(" Started\n"), 1);
    QVERIFY(log.contains(" Stop pressed... please wait\n"));
    QVERIFY(log.endsWith(" Finished.\n"));
  }

  void reloadClearsTheSelection() {
    storeSetups(3);
    AppWindow& w = startWindow();
    selectRow(w, 2);
    QVERIFY(w.conditions().value("isSelected"));
    QVERIFY(w.editAction->isEnabled());
    QVERIFY(w.FindSel());

    w.ReloadTransfers();
    QCOMPARE(w.transfersModel()->rowCount(), 3);
    QVERIFY(!w.conditions().value("isSelected"));
    QVERIFY(!w.FindSel());
    QVERIFY(!w.editAction->isEnabled());
    QVERIFY(!w.delAction->isEnabled());
    QVERIFY(!w.run1Action->isEnabled());
    QVERIFY(w.fieldsTA()->selectionModel()->selectedRows().isEmpty());
  }

  void reloadShowsWhatTheStoreHolds() {
    AppWindow& w = startWindow();
    QCOMPARE(w.transfersModel()->rowCount(), 0);
    storeSetups(2);
    w.ReloadTransfers();
    QCOMPARE(w.transfersModel()->rowCount(), 2);
    QStringList names;
    for (int r = 0; r < 2; ++r) names << w.transfersModel()->index(r, 0).data().toString();
    names.sort();
    QCOMPARE(names, QStringList({"Setup 0", "Setup 1"}));
  }

  void runSelectedWithoutRowShowsSelectItem() {
    ui::ScriptedBoxes boxes;
    AppWindow& w = startWindow();
    w.run1Action_Triggered();  // the handler itself, as if the command ran without a row
    QCOMPARE(boxes.boxes().size(), std::size_t(1));
    QCOMPARE(boxes.boxes()[0].title, QString("Select Item"));
    QCOMPARE(boxes.boxes()[0].text, QString("No item is selected. Select the item first."));
    QVERIFY(boxes.boxes()[0].owner == nullptr);
    QCOMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
  }

  void runSelectedRunsTheCurrentSetup() {
    storeSetups(2);
    AppWindow& w = startWindow();
    selectRow(w, 0);
    const std::string name = w.FindSel()->Name;
    w.run1Action->trigger();
    // The setup cannot connect (nothing listens), so the run ends at once.
    QTRY_VERIFY(w.logTE()->toPlainText().endsWith(" Finished.\n"));
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    const QString log = w.logTE()->toPlainText();
    QVERIFY(log.contains(" Started\n"));
    QVERIFY(!log.contains("Log is empty"));  // cleared at the start of the run
    // Host keys are checked against the known-host file beside the data file.
    QVERIFY2(!log.contains("no known-host file"), qPrintable(log));
  }

  // Another process runs these setups: a run of the window would copy into
  // the same destinations and remove the same sources.
  void runRefusedWhileAnotherProcessRunsTheSetups() {
    storeSetups(2);
    ui::ScriptedBoxes boxes;
    AppWindow& w = startWindow();
    OtherProcessRuns other(configPath_);
    QVERIFY(other.locked());
    selectRow(w, 0);
    const QString logBefore = w.logTE()->toPlainText();

    for (QAction* run : {w.runAction, w.run1Action}) {
      boxes.clear();
      run->trigger();
      QCOMPARE(boxes.boxes().size(), std::size_t(1));
      QCOMPARE(boxes.boxes()[0].title, QString("Run Refused"));
      QVERIFY2(boxes.boxes()[0].text.contains("already going"), qPrintable(boxes.boxes()[0].text));
      QVERIFY(boxes.boxes()[0].owner == &w);
      QVERIFY(!w.runController().isRunning());
      QCOMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
      QCOMPARE(w.logTE()->toPlainText(), logBefore);
      QVERIFY(w.runAction->isEnabled());
    }

    // Once the other run has ended, the window's own run goes.
    other.release();
    boxes.clear();
    w.runAction->trigger();
    QTRY_VERIFY(w.logTE()->toPlainText().endsWith(" Finished.\n"));
    QCOMPARE(boxes.boxes().size(), std::size_t(0));
  }

  // The window's own run holds the lock for as long as it goes, and gives it
  // back when it ends.
  void runHoldsTheLockUntilItEnds() {
    makeRunsWait();
    AppWindow& w = startWindow();
    w.runAction->trigger();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    {
      OtherProcessRuns other(configPath_);
      QVERIFY(!other.locked());
    }
    w.stopAction->trigger();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    OtherProcessRuns other(configPath_);
    QVERIFY(other.locked());
  }

  void autoStartRunsRightAfterTheListLoads() {
    storeSetups(1);
    makeConnectsHang();
    auto dialled = std::make_shared<std::atomic<int>>(0);
    auto hang = runSettings_->connector;
    runSettings_->connector = [hang, dialled](const core::Transfer& tr, core::ActivityLog& log,
                                              std::unique_ptr<core::Session>& out) {
      ++*dialled;
      return hang(tr, log, out);
    };
    config_.AutoStart = true;
    AppWindow& w = makeWindow();
    w.showRestored();
    w.start();
    // The run was started by start() itself, over the list it had just loaded.
    QVERIFY(w.runController().isRunning());
    QTRY_COMPARE(dialled->load(), 1);
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    QVERIFY(w.logTE()->toPlainText().contains(" Started\n"));
  }

  void autoStartShowsRunningWithoutUserAction() {
    makeRunsWait();
    config_.AutoStart = true;
    AppWindow& w = startWindow();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    QVERIFY(w.stopAction->isEnabled());
    QVERIFY(!w.fieldsTA()->isEnabled());
  }

  void closingDuringARunDoesNotWait() {
    makeRunsWait();
    config_.AutoStart = true;
    AppWindow& w = startWindow();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    ui::ScriptedBoxes boxes;  // OK: stop it and quit
    QElapsedTimer timer;
    timer.start();
    w.exitAction->trigger();
    QVERIFY(!w.isVisible());
    window_.reset();  // the run is cut off, not joined: it still waits its five minutes
    QVERIFY(timer.elapsed() < 5000);
  }

  // Closing the window (its close box or Exit) while a run is going asks
  // once; either answer is written to the kept log.
  void closingDuringARunAsksOnceAndLogsTheAnswer() {
    makeRunsWait();
    AppWindow& w = startWindow();
    w.runAction->trigger();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Running"));
    const QString keptPath = QString::fromStdString(
        core::keptLogPath(std::filesystem::path(configPath_).parent_path().string()));
    const auto kept = [&keptPath] {
      QFile file(keptPath);
      return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    ui::ScriptedBoxes boxes;

    boxes.answerNext(ui::kResultCancel);
    w.exitAction->trigger();
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    const ui::BoxRequest& question = boxes.boxes()[0];
    QCOMPARE(question.text, QString("A run is going: stop it and quit?"));
    QCOMPARE(question.owner, &w);
    QCOMPARE(question.icon, ui::BoxIcon::Question);
    QCOMPARE(question.buttons, ui::BoxButtons::OkCancel);
    QVERIFY(question.cancelDefault);
    QVERIFY(w.isVisible());
    QVERIFY(w.runController().isRunning());
    QTRY_VERIFY(kept().contains(" Quit cancelled: the run goes on\n"));
    QTRY_VERIFY(w.logTE()->toPlainText().contains(" Quit cancelled: the run goes on\n"));

    boxes.clear();
    boxes.answerNext(ui::kResultOk);
    w.close();
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    QVERIFY(!w.isVisible());
    QTRY_VERIFY(kept().contains(" Quit during the run: the run is stopped and the program ends\n"));
    QTRY_VERIFY(kept().contains(" Stop pressed... please wait\n"));

    // Without a run nothing is asked.
    boxes.clear();
    AppWindow& idle = startWindow();
    idle.close();
    QVERIFY(!idle.isVisible());
    QVERIFY(boxes.boxes().empty());
  }

  // Tab leaves the list for the log pane and the log pane for the tool bar,
  // and comes round to the list again: the list's current cell stays and the
  // log gets no tab typed into it. List and log have names a screen reader
  // can say.
  void tabMovesBetweenTheListTheLogAndTheBar() {
    storeSetups(2);
    AppWindow& w = startWindow();
    selectRow(w, 1);
    w.fieldsTA()->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(w.fieldsTA()->hasFocus());
    const QModelIndex cell = w.fieldsTA()->currentIndex();
    const QString log = w.logTE()->toPlainText();
    auto* bar = w.findChild<QToolBar*>("toolBar");
    QVERIFY(bar);

    QList<QWidget*> visited;
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      visited << QApplication::focusWidget();
    }
    QCOMPARE(visited[0], static_cast<QWidget*>(w.logTE()));
    QVERIFY2(bar->isAncestorOf(visited[1]), qPrintable(visited[1]->metaObject()->className()));
    QVERIFY(visited.contains(w.fieldsTA()));
    QCOMPARE(w.logTE()->toPlainText(), log);
    QCOMPARE(w.fieldsTA()->currentIndex(), cell);
    for (QWidget* v : visited) {
      if (!bar->isAncestorOf(v)) continue;
      QVERIFY(v->isEnabled());  // a disabled command is passed over
    }
    const QStringList unnamed = ui_test::unnamedControls(*w.centralWidget());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
  }

  // The running row keeps its image in full colour although the list, and
  // so its selection, is disabled during a run.
  void runningImageKeepsItsColourOnADisabledList() {
    QPixmap red(16, 16);
    red.fill(Qt::red);
    ui::TransfersModel model(nullptr);
    model.setRunningIcon(QIcon(red));
    model.setItems({std::make_shared<core::Transfer>(setup("id0", "Setup 0"))});
    model.setRunningSetup("id0");
    const QIcon icon = model.index(0, 0).data(Qt::DecorationRole).value<QIcon>();
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Selected}) {
      QCOMPARE(icon.pixmap(QSize(16, 16), mode).toImage().pixelColor(8, 8), QColor(Qt::red));
    }
  }

  void windowStateComesBack() {
    const QString path = dir_->filePath("state/settings.ini");
    {
      ui::WindowState state(path);
      AppWindow& w = startWindow(&state);
      w.setGeometry(40, 50, 1300, 800);
      QApplication::processEvents();
      w.splitter()->setSizes({200, 400});
      w.fieldsTA()->setColumnWidth(0, 222);
      w.fieldsTA()->setColumnWidth(3, 333);
      QApplication::processEvents();
      const QList<int> sizes = w.splitter()->sizes();
      w.close();
      w.saveState();
      QString error;
      QVERIFY2(state.save(error), qPrintable(error));
      window_.reset();
      QCOMPARE(state.value(ui::WindowState::kPlacementKey).value(),
               std::string("0 1 -1 -1 -1 -1 40 50 1340 850"));
      QCOMPARE(state.value(ui::WindowState::kSplitterKey).value(),
               ui::formatShares({sizes[0], sizes[1]}));
    }
    ui::WindowState state(path);
    QString error;
    QVERIFY(state.load(error));
    AppWindow& w = startWindow(&state);
    QApplication::processEvents();
    QCOMPARE(w.normalGeometry(), QRect(40, 50, 1300, 800));
    const QList<int> sizes = w.splitter()->sizes();
    QVERIFY2(std::abs(sizes[0] * 2 - sizes[1]) <= 3,
             qPrintable(QString("%1 %2").arg(sizes[0]).arg(sizes[1])));
    QCOMPARE(w.fieldsTA()->columnWidth(0), 222);
    QCOMPARE(w.fieldsTA()->columnWidth(3), 333);
  }

  void maximisedStateComesBack() {
    ui::WindowState state(dir_->filePath("settings.ini"));
    state.setValue(ui::WindowState::kPlacementKey, "0 3 -1 -1 -1 -1 10 10 1250 760");
    AppWindow& w = startWindow(&state);
    QVERIFY(w.isMaximized());
    w.saveState();
    QVERIFY(state.value(ui::WindowState::kPlacementKey)->rfind("0 3 ", 0) == 0);
  }

  void withoutSavedStateTheListTakesAThird() {
    AppWindow& w = startWindow();
    QApplication::processEvents();
    const QList<int> sizes = w.splitter()->sizes();
    QVERIFY2(std::abs(sizes[0] * 2 - sizes[1]) <= 3,
             qPrintable(QString("%1 %2").arg(sizes[0]).arg(sizes[1])));
  }

  void unopenableStoreOnReloadShowsTheWarning() {
    ui::ScriptedBoxes boxes;
    configPath_ = dir_->filePath("a-folder").toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(configPath_)));
    AppWindow& w = makeWindow();
    try {
      w.ReloadTransfers();
      QFAIL("the program went on");
    } catch (const ProgramEnded& e) {
      QCOMPARE(e.code, 1);
    }
    QCOMPARE(boxes.boxes().size(), std::size_t(1));
    QCOMPARE(boxes.boxes()[0].title, QString("Warning"));
    QCOMPARE(boxes.boxes()[0].text, QString("Can not open configuration file. Contact support"));
    QVERIFY(boxes.boxes()[0].icon == ui::BoxIcon::Warning);
    QVERIFY(boxes.boxes()[0].owner == nullptr);
  }

  void missingImageIsFatal() {
    try {
      ui::loadImage("no-such-image16.png");
      QFAIL("the program went on");
    } catch (const ProgramEnded& e) {
      QCOMPARE(e.code, 1);
    }
  }

  // A command's icon carries the 32-pixel drawing for screens at twice the
  // density when it lies beside the 16-pixel file; without it the 16-pixel
  // image serves alone.
  void commandIconsCarryTheirDoubleSize() {
    const QDir exeDir(QCoreApplication::applicationDirPath());
    struct Case {
      const char* name;
      bool withDouble;
      QList<QSize> sizes;
    };
    const Case cases[] = {
        {"qbx-test-both16.png", true, {QSize(16, 16), QSize(32, 32)}},
        {"qbx-test-single16.png", false, {QSize(16, 16)}},
    };
    for (const Case& c : cases) {
      const QString single = exeDir.filePath(c.name);
      QString doubled = single;
      doubled.replace(".png", "@2x.png");
      QImage small(16, 16, QImage::Format_ARGB32);
      small.fill(Qt::red);
      QVERIFY(small.save(single));
      if (c.withDouble) {
        QImage large(32, 32, QImage::Format_ARGB32);
        large.fill(Qt::blue);
        QVERIFY(large.save(doubled));
      }
      const QIcon icon = ui::loadCommandIcon(c.name);
      QFile::remove(single);
      QFile::remove(doubled);
      QCOMPARE(icon.availableSizes(), c.sizes);
      // 32 device pixels, what a screen at twice the density asks for, come
      // from the drawing made for them.
      const QImage shown = icon.pixmap(QSize(32, 32)).toImage();
      QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2),
               c.withDouble ? QColor(Qt::blue) : QColor(Qt::red));
    }
  }

  void runEventsArriveInOrderFromAnotherThread() {
    AppWindow& w = startWindow();
    auto observer = std::make_shared<ui::GuiRunObserver>(&w);
    constexpr int kLines = 500;
    std::thread run([&] {
      observer->clearLog();
      observer->setRunning(true);
      for (int i = 0; i < kLines; ++i) observer->appendLog("line " + std::to_string(i) + "\r\n");
      observer->setRunning(false);
    });
    run.join();  // posting never waited for the GUI thread, which did not spin meanwhile
    QCOMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    QTRY_COMPARE(w.logTE()->document()->blockCount(), kLines + 1);
    const QStringList lines = w.logTE()->toPlainText().split('\n');
    for (int i = 0; i < kLines; ++i) QCOMPARE(lines[i], QString("line %1").arg(i));
    QCOMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
  }

  // --- The status bar and the row mark ------------------------------------

  void statusBarAndRowFollowARun() {
    storeSetups(3);
    AppWindow& w = startWindow();
    QLabel* label = w.runStatus().label();
    QCOMPARE(label->objectName(), QString("runStatusLabel"));
    QVERIFY(w.statusBar()->isAncestorOf(label));
    QVERIFY(label->text().isEmpty());
    QStringList notified;
    w.runStatus().setNotifier(
        [&notified](const QString&, const QString& text) { notified << text; });
    const qint64 plainIcon = w.windowIcon().cacheKey();
    auto observer = std::make_shared<ui::GuiRunObserver>(&w);
    ui::TransfersModel* model = w.transfersModel();
    int marked = -1;
    for (int r = 0; r < model->rowCount(); ++r) {
      if (model->items()[static_cast<std::size_t>(r)]->TrID == "id1") marked = r;
    }
    QVERIFY(marked >= 0);
    const auto isMarked = [model](int row) {
      return model->index(row, 0).data(Qt::FontRole).value<QFont>().bold() &&
             !model->index(row, 0).data(Qt::DecorationRole).isNull();
    };

    observer->setRunning(true);
    observer->currentSetup("id1", "Setup 1");
    QTRY_COMPARE(label->text(), QString("Running Setup 1"));
    for (int r = 0; r < model->rowCount(); ++r) {
      QCOMPARE(isMarked(r), r == marked);
      // Texts and columns stay as they are.
      QCOMPARE(model->index(r, 0).data().toString(),
               QString::fromStdString(model->items()[static_cast<std::size_t>(r)]->Name));
    }
    QVERIFY(model->index(marked, 1).data(Qt::FontRole).value<QFont>().bold());
    QVERIFY(model->index(marked, 1).data(Qt::DecorationRole).isNull());
    QCOMPARE(model->columnCount(), 6);

    const core::FileProgress p{"Setup 1", "big.bin", 50u << 20, 150u << 20,
                               std::chrono::seconds(5)};
    observer->fileProgress(p);
    QTRY_COMPARE(label->text(), QString::fromStdString(core::progressText(p)));

    // The pass is over: no row is marked, and the next pass counts down.
    observer->currentSetup("", "");
    const auto next = std::chrono::system_clock::now() + std::chrono::seconds(2);
    observer->nextPass(next);
    const QString waiting = QString::fromStdString(core::nextPassText(next));
    QTRY_VERIFY(label->text().startsWith(waiting + " (in 0:0"));
    for (int r = 0; r < model->rowCount(); ++r) QVERIFY(!isMarked(r));
    QTRY_VERIFY_WITH_TIMEOUT(label->text() == waiting + " (in 0:00)", 20000);

    // An error ends it: the text stays, the icon is marked, the desktop is told.
    const core::RunOutcome failed{core::RunEnd::Failed, "Setup 1",
                                  "authentication failed (password)",
                                  std::chrono::system_clock::now()};
    observer->runEnded(failed);
    observer->setRunning(false);
    const QString failedText = QString::fromStdString(core::lastRunText(failed));
    QVERIFY(failedText.contains(": error in Setup 1: authentication failed (password)"));
    QTRY_COMPARE(label->text(), failedText);
    QVERIFY(w.runStatus().errorMarked());
    QVERIFY(w.windowIcon().cacheKey() != plainIcon);
    QCOMPARE(notified, QStringList{failedText});

    // The next run takes the mark away.
    observer->setRunning(true);
    QTRY_VERIFY(!w.runStatus().errorMarked());
    QCOMPARE(w.windowIcon().cacheKey(), plainIcon);
    QVERIFY(label->text().isEmpty());

    // A run that ends well or is stopped marks nothing and tells nobody.
    for (const core::RunEnd end : {core::RunEnd::Completed, core::RunEnd::Stopped}) {
      const core::RunOutcome outcome{end, {}, {}, std::chrono::system_clock::now()};
      observer->runEnded(outcome);
      QTRY_COMPARE(label->text(), QString::fromStdString(core::lastRunText(outcome)));
      QVERIFY(!w.runStatus().errorMarked());
    }
    QCOMPARE(notified.size(), 1);
  }

  void aWaitingRunShowsItsNextPassAndThenItsEnd() {
    makeRunsWait();
    AppWindow& w = startWindow();
    QLabel* label = w.runStatus().label();
    w.runAction->trigger();
    QTRY_VERIFY(label->text().startsWith("Next pass at "));
    w.stopAction->trigger();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    QTRY_VERIFY(label->text().startsWith("Last run ended "));
    QVERIFY(label->text().endsWith(": stopped"));
    QVERIFY(!w.runStatus().errorMarked());
  }

  void aRunThatAnErrorEndedIsNotLeftUnnoticed() {
    storeSetups(1);
    AppWindow& w = startWindow();
    QStringList notified;
    w.runStatus().setNotifier(
        [&notified](const QString&, const QString& text) { notified << text; });
    selectRow(w, 0);
    w.run1Action->trigger();  // nothing listens on its port
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    QLabel* label = w.runStatus().label();
    QTRY_VERIFY(label->text().contains(": error in Setup 0: "));
    QVERIFY(w.runStatus().errorMarked());
    QCOMPARE(notified, QStringList{label->text()});
    // The row is no longer marked once the run is over.
    QVERIFY(w.transfersModel()->index(0, 0).data(Qt::DecorationRole).isNull());
  }

  // A repeated run that an error ends after a good pass, here because the
  // server's key changed before the next one: the error stays in the bar (no
  // countdown takes its place), the window's icon carries the mark and the
  // desktop is told once.
  void aRepeatedRunEndedByAnErrorIsNotLeftUnnoticed() {
    qbx::test::TestSshd server;
    std::string why;
    if (!server.start(why)) {
      if (qbx::test::inCi()) QFAIL(qPrintable("test sshd: " + QString::fromStdString(why)));
      QSKIP(qPrintable("test sshd unavailable: " + QString::fromStdString(why)));
    }
    const std::string local = dir_->filePath("local").toStdString();
    QVERIFY(std::filesystem::create_directories(local));
    core::Transfer tr = server.transfer(local, 0);
    tr.TrID = "rep";
    tr.Name = "Repeated";
    tr.RemoteDir = server.makeRemoteDir("window-rep-" + std::to_string(::getpid()));
    QVERIFY(core::storeTransfer(configPath_, tr).isOk());
    config_.ExecMode = 1;
    config_.Interval = 1;
    runSettings_ = std::make_unique<core::RunSettings>();
    runSettings_->connect.knownHostsPath = dir_->filePath("known_hosts").toStdString();
    // Long enough for the server to come back with its new key in between.
    runSettings_->intervalUnit = std::chrono::seconds(5);
    AppWindow& w = startWindow();
    QStringList notified;
    w.runStatus().setNotifier(
        [&notified](const QString&, const QString& text) { notified << text; });
    QLabel* label = w.runStatus().label();

    w.runAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith("Next pass at "), 20000);
    QVERIFY2(server.restartWithNewHostKey(why), why.c_str());
    QTRY_COMPARE_WITH_TIMEOUT(w.windowTitle(), QString("Quorbelix - Stopped"), 30000);
    QTRY_VERIFY(label->text().contains(": error in Repeated: "));
    const QString ended = label->text();
    QVERIFY2(ended.contains("has changed"), qPrintable(ended));
    QTest::qWait(1500);  // past a step of the countdown
    QCOMPARE(label->text(), ended);
    QVERIFY(w.runStatus().errorMarked());
    QCOMPARE(notified, QStringList{ended});
    // The mark: red in the icon's lower right corner, where the plain icon is gray.
    const QImage icon = w.windowIcon().pixmap(QSize(16, 16)).toImage();
    QVERIFY(!icon.isNull());
    const QColor corner = icon.pixelColor(12, 12);
    QVERIFY2(corner.red() > 180 && corner.green() < 80 && corner.blue() < 80,
             qPrintable(corner.name()));
    QCOMPARE(icon.pixelColor(3, 3), QColor(Qt::gray));
  }

  void windowRunsWriteTheKeptLog() {
    storeSetups(1);
    AppWindow& w = startWindow();
    selectRow(w, 0);
    w.run1Action->trigger();
    QTRY_COMPARE(w.windowTitle(), QString("Quorbelix - Stopped"));
    QTRY_VERIFY(w.logTE()->toPlainText().endsWith(" Finished.\n"));
    QFile kept(QString::fromStdString(
        core::keptLogPath(std::filesystem::path(configPath_).parent_path().string())));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(kept.readAll());
    QCOMPARE(text, w.logTE()->toPlainText());
  }

  // With QBX_SCREENSHOT_DIR set, saves the window during a large upload
  // (upload-progress.png) and while a repeated run waits for its next pass
  // (next-pass.png).
  void screenshots() {
    const QString out = qEnvironmentVariable("QBX_SCREENSHOT_DIR");
    if (out.isEmpty()) QSKIP("QBX_SCREENSHOT_DIR not set");
    const struct {
      const char* id;
      const char* name;
      const char* server;
      const char* local;
      int direction;
      const char* remote;
    } setups[] = {
        {"a1", "Scans to archive", "files.example.org", "/home/anna/scans", 0,
         "/srv/archive/scans"},
        {"a2", "Camera uploads", "files.example.org", "/home/anna/camera", 0, "/srv/photos/inbox"},
        {"a3", "Invoices in", "billing.example.org", "/home/anna/invoices", 1, "outgoing"},
    };
    for (const auto& s : setups) {
      core::Transfer tr = setup(s.id, s.name);
      tr.Server = s.server;
      tr.LoginName = "anna";
      tr.LocalDir = s.local;
      tr.Direction = s.direction;
      tr.DirectionStr = core::directionStr(s.direction);
      tr.RemoteDir = s.remote;
      QVERIFY(core::storeTransfer(configPath_, tr).isOk());
    }
    AppWindow& w = startWindow();
    w.resize(1200, 700);
    auto observer = std::make_shared<ui::GuiRunObserver>(&w);
    const auto line = [&](const char* message) {
      observer->appendLog(core::formatTimestamp(std::chrono::system_clock::now()) + " " + message +
                          "\r\n");
    };
    observer->clearLog();
    line("Started");
    observer->setRunning(true);
    observer->currentSetup("a1", "Scans to archive");
    line("Scans to archive send 'contract-2026-03.pdf'");
    observer->currentSetup("a2", "Camera uploads");
    observer->fileProgress({"Camera uploads", "holiday-video.mp4", 62u << 20, 150u << 20,
                            std::chrono::milliseconds(5300)});
    QTRY_VERIFY(w.runStatus().label()->text().contains("holiday-video.mp4"));
    QVERIFY(w.grab().save(out + "/upload-progress.png"));

    line("Camera uploads send 'holiday-video.mp4'");
    observer->currentSetup("a3", "Invoices in");
    line("Invoices in received 'INV-1042.pdf'");
    observer->currentSetup("", "");
    observer->nextPass(std::chrono::system_clock::now() + std::chrono::minutes(5));
    QTRY_VERIFY(w.runStatus().label()->text().startsWith("Next pass at"));
    QVERIFY(w.grab().save(out + "/next-pass.png"));
  }

  void runEventsAfterTheWindowIsGoneAreDropped() {
    AppWindow& w = startWindow();
    auto observer = std::make_shared<ui::GuiRunObserver>(&w);
    observer->appendLog("queued\r\n");
    observer->detach();
    observer->appendLog("after detach\r\n");
    window_.reset();
    QApplication::processEvents();  // the queued call died with the window
    observer->setRunning(true);
    QApplication::processEvents();
  }
};

// The window is designed for a desktop screen; the offscreen platform's own
// screen (800x800) is smaller than its minimum size, which the window would
// then shrink to fit (see screen_fit_test).
int main(int argc, char** argv) {
  QTemporaryDir dir;
  if (!ui_test::useOffscreenScreens(
          dir, R"([{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080}])")) {
    return 2;
  }
  QApplication app(argc, argv);
  MainWindowTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "main_window_test.moc"
