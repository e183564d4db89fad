// SPDX-License-Identifier: MIT
// The settings dialog and the Settings command on the offscreen platform: the
// form, the interval check and its enabling, what OK, Cancel and the close
// box do to the settings in memory and in the data file, and a change of mode
// reaching a run that is going.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "kvo/store.h"
#include "run/run_controller.h"
#include "setup/config.h"
#include "ui/app_shell.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/settings_dialog.h"
#include "ui_test_support.h"

using ui::AppWindow;
using ui::SettingsDialog;
using ui_test::blankImages;
using ui_test::child;
using ui_test::onModal;
using ui_test::ProgramEnded;
using ui_test::StderrCapture;
namespace fs = std::filesystem;

namespace {

// Drives the settings dialog through its widgets' object names and checks what reaches the
// settings in memory and the data file. Some tests build the dialog alone with makeDialog; others
// start a main window, trigger its Settings command and work the modal dialog from a callback.
// That callback has to be registered before the command runs, since the command does not return
// until the dialog is closed. The last run test adds a held connection, so that the mode can
// change in the middle of a pass.
void click(QWidget& d, const char* name) {
  child<QAbstractButton>(d, name)->click();
}

// Types a number into a spin box as a user would.
void typeNumber(QSpinBox* box, const QString& digits) {
  // Selecting and deleting first keeps the digits from being added to the old number: 30 typed
  // over 5 must not become 530. Backspace also matters when digits is empty, as it then leaves the
  // field blank. The suffix is not part of the selection.
  box->setFocus();
  box->selectAll();
  QTest::keyClick(box, Qt::Key_Backspace);
  QTest::keyClicks(box, digits);
}

// A run's observer that only keeps what it is told.
class RecordingObserver : public core::RunObserver {
 public:
  void appendLog(const std::string& line) override {
    // The run logs from its own thread while the test reads from another, so both sides take the
    // lock, and lines() hands out a copy.
    std::lock_guard lock(mu_);
    lines_ += line;
  }
  void clearLog() override {}
  void setRunning(bool) override {}
  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// A session whose SFTP side is never reached: the test's setup uploads from
// an empty folder.
class IdleSftp : public core::SftpClient {
 public:
  // The operations here answer with an error, so a pass that did touch the remote side would get a
  // failure and not a silent success.
  core::Status readDir(const std::string&, std::vector<core::RemoteEntry>&) override {
    return core::Status::error("not expected");
  }
  core::Status create(const std::string&, std::unique_ptr<core::SftpFile>&) override {
    return core::Status::error("not expected");
  }
  core::Status open(const std::string&, std::unique_ptr<core::SftpFile>&) override {
    return core::Status::error("not expected");
  }
  core::Status stat(const std::string&, core::RemoteAttributes&) override {
    return core::Status::error("not expected");
  }
  core::Status remove(const std::string&) override { return core::Status::error("not expected"); }
  bool supportsFsync() const override { return false; }
};

class IdleSession : public core::Session {
 public:
  // The reference points into the session and is valid only as long as the session lives.
  core::SftpClient& sftp() override { return sftp_; }
  void close() override {}

 private:
  IdleSftp sftp_;
};

// Holds each connection until released, so a test can act while a pass is
// under way.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mu);
    // Counted before the wait, so waitEntered(1) can succeed while the connection is still held.
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu);
    // The time limit turns a run that never connects into a failed check instead of a hanging
    // test. The predicate also covers an arrival that came before this call.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    // Stays open for good, so a second pass would go straight through and show up in count().
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return entered;
  }
};

}  // namespace

class SettingsDialogTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::string configPath_;
  // One object serves all the tests, and dialogs and windows work on it directly. Tests change it
  // freely, so init() has to set its fields again.
  core::Config config_;
  std::unique_ptr<QWidget> owner_;
  std::unique_ptr<AppWindow> window_;
  // The handler that was in place before init() swapped in the throwing one; cleanup() puts it
  // back.
  ui::ExitHandler previousExit_;

  // The window is kept in window_ and not in the test, so the returned reference is good until
  // cleanup() or another call. The settings must be ready before this is called.
  AppWindow& startWindow() {
    window_ = std::make_unique<AppWindow>(config_, configPath_, blankImages());
    window_->show();
    window_->start();
    return *window_;
  }

  // The start-up load: first-run defaults stored (with an empty Version),
  // then the version text set in memory.
  void firstStart() {
    std::unique_ptr<kvo::Store> store;
    kvo::Error err = kvo::Store::New(configPath_, store);
    QVERIFY(!err && store);
    core::loadStartupConfig(*store, config_);
    // Closed before the window and the reading helper open the same file for themselves.
    store->Close();
    QCOMPARE(config_.Version, std::string("Quorbelix 1.0.1"));
  }

  std::string storedConfig() {
    std::string bytes;
    // The marker text can not equal stored JSON, so a store that fails to open shows up plainly in
    // the comparison.
    if (!ui_test::readStoredBytes(configPath_, "_config", bytes)) return "<store did not open>";
    return bytes;
  }

  // Complements storedConfig(): the store appends its records, so writing the same value again
  // would leave the bytes read back equal but make the file longer.
  std::uintmax_t fileSize() { return fs::file_size(configPath_); }

  std::unique_ptr<SettingsDialog> makeDialog() {
    // The dialog has both a Qt parent and a unique_ptr. That works because the test's local
    // pointer deletes it first, which takes it off the parent's child list before cleanup()
    // deletes the owner.
    return std::make_unique<SettingsDialog>(owner_.get(), config_);
  }

  static bool okEnabled(SettingsDialog& d) {
    return child<QPushButton>(d, "acceptPB")->isEnabled();
  }

 private slots:
  // Runs before each test and each data row, so every case begins with its own empty folder,
  // single mode and a valid interval of 5.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(ui_test::useConfigHome(*dir_, configPath_));
    config_.ExecMode = 0;
    config_.Interval = 5;
    config_.AutoStart = false;
    config_.Version = "Quorbelix 1.0.1";
    owner_ = std::make_unique<QWidget>();
    // From here on an end of the program arrives as a ProgramEnded exception that a test can
    // catch, instead of closing the test process.
    previousExit_ = ui_test::throwOnExit();
  }

  void cleanup() {
    // The window goes first, while the settings, the exit handler and the folder it was given are
    // still there. The folder is removed last.
    window_.reset();
    owner_.reset();
    ui::setExitHandler(std::move(previousExit_));
    dir_.reset();
  }

  void everyFieldHasAnAccessibleName() {
    auto d = makeDialog();
    const QStringList unnamed = ui_test::unnamedControls(*d);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
    QCOMPARE(child<QSpinBox>(*d, "intervalNE")->accessibleName(), QString("Interval"));
  }

  void openingState() {
    // All three differ from what init() sets, so a form that ignored the settings and showed
    // defaults would fail.
    config_.ExecMode = 1;
    config_.Interval = 7;
    config_.AutoStart = true;
    auto d = makeDialog();
    QCOMPARE(d->windowTitle(), QString("Settings"));
    // At least the designed size, and never less than the form needs.
    QCOMPARE(d->minimumSize(), QSize(750, 320).expandedTo(d->layout()->totalMinimumSize()));
    QCOMPARE(d->parentWidget(), owner_.get());
    QCOMPARE(child<QLabel>(*d, "versionLB")->text(), QString("Quorbelix 1.0.1"));
    QCOMPARE(child<QGroupBox>(*d, "execModeGB")->title(), QString("Transfers Execution Mode"));
    QCOMPARE(child<QRadioButton>(*d, "SingleExecMode")->text(),
             QString("Single - run transfers once and stop"));
    QCOMPARE(child<QRadioButton>(*d, "RepeatExecMode")->text(),
             QString("Repeated - run repeatedly with interval"));
    QVERIFY(child<QRadioButton>(*d, "RepeatExecMode")->isChecked());
    QSpinBox* interval = child<QSpinBox>(*d, "intervalNE");
    QCOMPARE(interval->value(), 7);
    // The text carries the unit as a suffix, while value() gives the bare number.
    QCOMPARE(interval->text(), QString("7 min"));
    QVERIFY(interval->isEnabled());
    QCOMPARE(child<QCheckBox>(*d, "autoStartCB")->text(), QString("Auto-run on program start"));
    QVERIFY(child<QCheckBox>(*d, "autoStartCB")->isChecked());
    QVERIFY(d->errorText().isEmpty());
    QVERIFY(okEnabled(*d));
    QVERIFY(child<QPushButton>(*d, "acceptPB")->isDefault());
    QCOMPARE(child<QPushButton>(*d, "acceptPB")->text(), QString("OK"));
    QCOMPARE(child<QPushButton>(*d, "cancelPB")->text(), QString("Cancel"));

    // The grid: version after an empty label, the group, the interval row,
    // the check box and the error line, with 20-pixel gaps.
    auto* grid = d->findChild<QGridLayout*>();
    QVERIFY(grid);
    QCOMPARE(grid->columnCount(), 10);
    struct Cell {
      int row, column, span;
      const char* name;  // object name, or empty for a plain label
    };
    // Row, first column and column span. The version label starts at column 2 and spans 8, so it
    // ends at column 9, the last of the ten.
    const Cell cells[] = {{0, 2, 8, "versionLB"},
                          {2, 0, 10, "execModeGB"},
                          {3, 2, 2, "intervalNE"},
                          {5, 0, 10, "autoStartCB"},
                          {6, 0, 10, "ep"}};
    for (const Cell& c : cells) {
      QLayoutItem* item = grid->itemAtPosition(c.row, c.column);
      QVERIFY2(item && item->widget(), c.name);
      QCOMPARE(item->widget()->objectName(), QString(c.name));
      int row, column, rowSpan, columnSpan;
      // itemAtPosition also finds an item that merely covers the cell, so the span has to be asked
      // for separately.
      grid->getItemPosition(grid->indexOf(item->widget()), &row, &column, &rowSpan, &columnSpan);
      QCOMPARE(columnSpan, c.span);
    }
    auto* blank = qobject_cast<QLabel*>(grid->itemAtPosition(0, 0)->widget());
    QVERIFY(blank && blank->text().isEmpty());
    auto* intervalLabel = qobject_cast<QLabel*>(grid->itemAtPosition(3, 0)->widget());
    QVERIFY(intervalLabel);
    QCOMPARE(intervalLabel->text(), QString("Interval :"));
    for (int row : {1, 4}) {
      QLayoutItem* gap = grid->itemAtPosition(row, 0);
      QVERIFY(gap && gap->spacerItem());
      QCOMPARE(gap->sizeHint().height(), 20);
    }
    // The interval field takes columns 2 and 3, so the gap beside it sits in column 4.
    QLayoutItem* gap = grid->itemAtPosition(3, 4);
    QVERIFY(gap && gap->spacerItem());
    QCOMPARE(gap->sizeHint().width(), 20);
  }

  void intervalFieldFollowsTheRadioButtons() {
    auto d = makeDialog();
    QSpinBox* interval = child<QSpinBox>(*d, "intervalNE");
    QVERIFY(child<QRadioButton>(*d, "SingleExecMode")->isChecked());
    QVERIFY(!interval->isEnabled());
    click(*d, "RepeatExecMode");
    QVERIFY(interval->isEnabled());
    click(*d, "SingleExecMode");
    QVERIFY(!interval->isEnabled());
    // Nothing reaches the settings before OK.
    QCOMPARE(config_.ExecMode.load(), 0);
  }

  // Values on both sides of the limits 1 and 240, each in both modes, because the check applies
  // even while single mode has the field disabled. The blank entry is a case of its own, as it has
  // no number to store.
  void intervalRange_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("repeated");
    QTest::addColumn<bool>("accepted");
    for (bool repeated : {false, true}) {
      const char* mode = repeated ? "repeated" : "single";
      QTest::addRow("0 %s", mode) << "0" << repeated << false;
      QTest::addRow("1 %s", mode) << "1" << repeated << true;
      QTest::addRow("240 %s", mode) << "240" << repeated << true;
      QTest::addRow("241 %s", mode) << "241" << repeated << false;
    }
    QTest::addRow("no digits") << "" << true << false;
  }

  void intervalRange() {
    QFETCH(QString, typed);
    QFETCH(bool, repeated);
    QFETCH(bool, accepted);
    // A stored interval out of range is shown and flagged as well.
    config_.ExecMode = repeated ? 1 : 0;
    std::unique_ptr<SettingsDialog> d;
    // A blank entry can be typed but not stored as an integer, so that row goes straight to the
    // typing half.
    if (!typed.isEmpty()) {
      config_.Interval = typed.toInt();
      d = makeDialog();
      QCOMPARE(okEnabled(*d), accepted);
      // The number must appear as stored. A spin box limited to 1..240 would turn 241 into 240 and
      // hide the bad setting, so the widget's own range has to be wider than the allowed one.
      QCOMPARE(child<QSpinBox>(*d, "intervalNE")->value(), typed.toInt());
    }

    // Starts the second half from a valid value, so that the typing alone decides whether OK is
    // enabled.
    config_.Interval = 5;
    d = makeDialog();
    QVERIFY(okEnabled(*d));
    QSpinBox* interval = child<QSpinBox>(*d, "intervalNE");
    interval->setEnabled(true);  // typing needs it; the check does not
    typeNumber(interval, typed);
    // Back to the state that belongs to the mode, so the check is read as the user would meet it:
    // in single mode the field is disabled and 241 still blocks OK.
    interval->setEnabled(repeated);
    QCOMPARE(okEnabled(*d), accepted);
    QCOMPARE(d->errorText(),
             accepted ? QString() : QString("The number is out of the allowed range."));
    if (accepted) {
      click(*d, "acceptPB");
      QCOMPARE(d->result(), 1);
      // Holds for the single-mode rows too: the interval is saved even though that mode does not
      // use it.
      QCOMPARE(config_.Interval.load(), typed.toInt());
    } else {
      QCOMPARE(config_.Interval.load(), 5);
    }
  }

  void refusedSubmitWritesNothingAndLogsIt() {
    config_.Interval = 0;
    auto d = makeDialog();
    // Shown so that isVisible() below can tell a dialog that stayed open from one that closed.
    d->show();
    click(*d, "RepeatExecMode");
    click(*d, "autoStartCB");
    // The capture starts after the clicks, so it holds just what accept() writes.
    StderrCapture err;
    d->accept();  // as OK would, were it not disabled
    const QString text = QString::fromStdString(err.take());
    // The pattern is anchored at both ends: exactly one line with a time stamp is accepted, and
    // further output would fail.
    QVERIFY2(QRegularExpression("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} validation failed\n$")
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(d->isVisible());
    // The two clicked changes are dropped along with the bad interval: a refused submit is all or
    // nothing.
    QCOMPARE(config_.ExecMode.load(), 0);
    QCOMPARE(config_.Interval.load(), 0);
    QVERIFY(!config_.AutoStart);
  }

  void okWritesTheThreeValues() {
    auto d = makeDialog();
    click(*d, "RepeatExecMode");
    typeNumber(child<QSpinBox>(*d, "intervalNE"), "30");
    click(*d, "autoStartCB");
    // Still the old mode after the click, which shows that the form keeps its edits to itself
    // until OK.
    QCOMPARE(config_.ExecMode.load(), 0);
    click(*d, "acceptPB");
    QCOMPARE(d->result(), 1);
    QCOMPARE(config_.ExecMode.load(), 1);
    QCOMPARE(config_.Interval.load(), 30);
    QVERIFY(config_.AutoStart);
    QCOMPARE(config_.Version, std::string("Quorbelix 1.0.1"));
  }

  void okWithoutChangesStoresConfigAgain() {
    firstStart();
    // The version is empty in the file at this point although firstStart() has just found it set
    // in memory. This difference is what lets the test see the later write.
    QCOMPARE(storedConfig(),
             std::string(R"({"ExecMode":0,"Interval":5,"AutoStart":false,"Version":""})"));
    AppWindow& w = startWindow();
    QString title;
    // Checked values are carried out of the callback in title. If no dialog appeared, title would
    // stay empty and the comparison after the trigger would fail.
    onModal<SettingsDialog>([&](SettingsDialog& d) {
      title = d.windowTitle();
      QCOMPARE(d.parentWidget(), &w);
      click(d, "acceptPB");
    });
    w.settAction->trigger();
    QCOMPARE(title, QString("Settings"));
    // Nothing was edited, yet the stored text changed: OK writes the whole of the settings from
    // memory, and the version goes along.
    QCOMPARE(storedConfig(),
             std::string(
                 R"({"ExecMode":0,"Interval":5,"AutoStart":false,"Version":"Quorbelix 1.0.1"})"));
  }

  void okStoresTheNewValues() {
    firstStart();
    AppWindow& w = startWindow();
    onModal<SettingsDialog>([&](SettingsDialog& d) {
      click(d, "RepeatExecMode");
      typeNumber(child<QSpinBox>(d, "intervalNE"), "240");
      click(d, "autoStartCB");
      click(d, "acceptPB");
    });
    w.settAction->trigger();
    QCOMPARE(storedConfig(),
             std::string(
                 R"({"ExecMode":1,"Interval":240,"AutoStart":true,"Version":"Quorbelix 1.0.1"})"));
  }

  void cancelAndCloseBoxChangeNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "Cancel";
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("close box") << "close";
  }

  void cancelAndCloseBoxChangeNothing() {
    QFETCH(QString, how);
    firstStart();
    const std::string storedBefore = storedConfig();
    // Taken before the window starts, so a write during its start-up would be noticed as well.
    const auto sizeBefore = fileSize();
    AppWindow& w = startWindow();
    // Neither of the expected results, so a callback that never ran can not pass for a cancelled
    // dialog.
    int result = -1;
    onModal<SettingsDialog>([&](SettingsDialog& d) {
      click(d, "RepeatExecMode");
      typeNumber(child<QSpinBox>(d, "intervalNE"), "42");
      click(d, "autoStartCB");
      if (how == "Cancel") {
        click(d, "cancelPB");
      } else if (how == "Escape") {
        QTest::keyClick(&d, Qt::Key_Escape);
      } else {
        d.close();
      }
      result = d.result();
    });
    w.settAction->trigger();
    // Cancel and Escape share the result 2, while the close box gives 0; both are distinct from
    // the 1 that OK gives.
    QCOMPARE(result, how == "close" ? 0 : 2);
    QCOMPARE(config_.ExecMode.load(), 0);
    QCOMPARE(config_.Interval.load(), 5);
    QVERIFY(!config_.AutoStart);
    QCOMPARE(storedConfig(), storedBefore);
    QCOMPARE(fileSize(), sizeBefore);
    // Opened again, the form shows the old values.
    auto d = makeDialog();
    QVERIFY(child<QRadioButton>(*d, "SingleExecMode")->isChecked());
    QCOMPARE(child<QSpinBox>(*d, "intervalNE")->value(), 5);
    QVERIFY(!child<QCheckBox>(*d, "autoStartCB")->isChecked());
  }

  void unopenableStoreAfterOkEndsTheProgram() {
    firstStart();
    AppWindow& w = startWindow();
    // A folder where the data file was: the store can not open it.
    fs::remove(configPath_);
    fs::create_directory(configPath_);
    // Takes the message boxes in place of the user and records them; a real one would wait for an
    // answer.
    ui::ScriptedBoxes boxes;
    onModal<SettingsDialog>([&](SettingsDialog& d) {
      click(d, "RepeatExecMode");
      click(d, "acceptPB");
    });
    try {
      // Called directly and not through trigger(), since the exception thrown at the program's end
      // must not travel through Qt's signal delivery.
      w.settAction_Triggered();
      QFAIL("the program went on");
    } catch (const ProgramEnded& e) {
      QCOMPARE(e.code, 1);
    }
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    QCOMPARE(boxes.boxes()[0].title, QString("Warning"));
    QCOMPARE(boxes.boxes()[0].text, QString("Can not open configuration file. Contact support"));
    // Changed in memory only.
    QCOMPARE(config_.ExecMode.load(), 1);
  }

  void switchingToSingleEndsARepeatedRunAfterItsPass() {
    firstStart();
    config_.ExecMode = 1;
    config_.Interval = 1;  // a minute: far longer than the test waits
    const std::string emptyFolder = (fs::path(dir_->path().toStdString()) / "outbox").string();
    // With no files to upload, the pass needs nothing from IdleSftp beyond the session itself.
    fs::create_directory(emptyFolder);
    auto tr = std::make_shared<core::Transfer>();
    tr->TrID = "aaaa";
    tr->Name = "Idle";
    tr->LocalDir = emptyFolder;
    tr->RemoteDir = "/in";

    // Shared with the connector below, which captures the pointer by value, so the gate lives as
    // long as the longest holder.
    auto gate = std::make_shared<Gate>();
    RecordingObserver observer;
    core::RunSettings settings;
    settings.connector = [gate](const core::Transfer&, core::ActivityLog&,
                                std::unique_ptr<core::Session>& out) {
      gate->pass();
      out = std::make_unique<IdleSession>();
      return core::Status::ok();
    };
    // Declared after the observer and the settings, so it is destroyed before them. It gets the
    // same config_ that the dialog edits, which is how the change of mode reaches the run.
    core::RunController controller(observer, config_, settings);
    QVERIFY(controller.start({tr}));
    // Makes sure the pass has begun in repeated mode and is held in the connector before the mode
    // is touched.
    QVERIFY(gate->waitEntered(1));

    // The Settings command is open to the user while a run is going.
    AppWindow& w = startWindow();
    // Set by hand, because this controller reports to the recording observer and not to the
    // window.
    w.setRunning(true);
    QVERIFY(w.settAction->isEnabled());
    onModal<SettingsDialog>([&](SettingsDialog& d) {
      QVERIFY(child<QRadioButton>(d, "RepeatExecMode")->isChecked());
      click(d, "SingleExecMode");
      click(d, "acceptPB");
    });
    w.settAction->trigger();
    QCOMPARE(config_.ExecMode.load(), 0);

    // Released only now, so the pass is certain to finish with single mode already set. An earlier
    // release could let the run begin its one-minute wait before the change.
    gate->release();
    // Twenty seconds is well under the interval of one minute, so a run that went on to wait for
    // another pass gives an empty result here.
    std::optional<core::RunEnd> end = controller.waitForEnd(std::chrono::seconds(20));
    QVERIFY2(end.has_value(), "the run went on to wait for its next pass");
    QCOMPARE(*end, core::RunEnd::Completed);
    // A single connection shows that no second pass began.
    QCOMPARE(gate->count(), 1);
    QVERIFY(QString::fromStdString(observer.lines()).contains("Finished."));
  }

  // With QBX_SCREENSHOT_DIR set (run under a real display), saves the dialog
  // with the first-run settings to settings.png there.
  void screenshot() {
    const QString out = qEnvironmentVariable("QBX_SCREENSHOT_DIR");
    if (out.isEmpty()) QSKIP("QBX_SCREENSHOT_DIR not set");
    auto d = makeDialog();
    d->show();
    // Grabbing waits until the window is really on the screen, so the picture shows the dialog
    // fully laid out.
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QVERIFY(d->grab().save(out + "/settings.png"));
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
