// SPDX-License-Identifier: MIT
// New, Edit and Delete from the main window on the offscreen platform: the
// editor they open, the boxes they ask, what reaches the data file and what
// the list shows afterwards.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kvo/record_format.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "ui/app_shell.h"
#include "ui/conditions.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/transfer_editor.h"
#include "ui/transfers_model.h"
#include "ui_test_support.h"

using ui::AppWindow;
using ui::TransferEditor;
using ui_test::blankImages;
using ui_test::child;
using ui_test::onModal;
using ui_test::ProgramEnded;
namespace fs = std::filesystem;

namespace {

// Drives an AppWindow against a data file in a temporary directory and compares what the file
// holds, what the window's model shows and which commands are enabled. init prepares the
// directory, the configuration and a throwing exit handler; a test then stores its setups before
// startWindow, so that the window loads them. A callback for an editor, or an answer for a box,
// has to be in place before the command is triggered, because the dialog is handled while the
// command runs. cleanup undoes all this after each test.
void type(QWidget& d, const char* name, const QString& text) {
  child<QLineEdit>(d, name)->setText(text);
}

void click(QWidget& d, const char* name) {
  child<QPushButton>(d, name)->click();
}

}  // namespace

class ListCommandsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::string configPath_;
  std::string localDir_;
  core::Config config_;
  std::unique_ptr<AppWindow> window_;
  ui::ExitHandler previousExit_;

  // Replaces the window of this test. The reference stays valid until the next call or until
  // cleanup.
  AppWindow& startWindow() {
    window_ = std::make_unique<AppWindow>(config_, configPath_, blankImages());
    window_->show();
    window_->start();
    return *window_;
  }

  // Needs the paths that init sets. A failed write gives a warning here and shows up later as a
  // wrong row count.
  core::Transfer storeSetup(const std::string& id, const std::string& name) {
    core::Transfer tr;
    tr.TrID = id;
    tr.Name = name;
    tr.Server = "127.0.0.1";
    tr.Port = 22;
    tr.LoginName = "user";
    tr.Password = "pw";
    tr.LocalDir = localDir_;
    tr.RemoteDir = "/srv/in";
    if (!core::storeTransfer(configPath_, tr).isOk()) qWarning("could not store %s", id.c_str());
    return tr;
  }

  // Reads the data file afresh, independently of the window's model, so a change that reached just
  // one of the two is noticed.
  std::vector<std::shared_ptr<core::Transfer>> stored() {
    std::vector<std::shared_ptr<core::Transfer>> items;
    if (!core::loadCatalogue(configPath_, items).isOk()) qWarning("catalogue did not load");
    return items;
  }

  // Even a deletion makes the file longer, since it appends a marker, so the tests take an
  // unchanged size as the sign that nothing was written.
  std::uintmax_t fileSize() { return fs::file_size(configPath_); }

  // Rows are looked up by key, so the tests do not depend on the order in which the catalogue
  // lists its setups. Gives -1 when the key is absent.
  int rowOf(AppWindow& w, const std::string& id) {
    const auto& items = w.transfersModel()->items();
    for (std::size_t r = 0; r < items.size(); ++r) {
      if (items[r]->TrID == id) return static_cast<int>(r);
    }
    return -1;
  }

  void selectRow(AppWindow& w, int row) {
    w.fieldsTA()->setCurrentIndex(w.transfersModel()->index(row, 0));
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(ui_test::useConfigHome(*dir_, configPath_));
    localDir_ = (fs::path(dir_->path().toStdString()) / "outbox").string();
    fs::create_directory(localDir_);
    // One test object serves all the test functions, so these fields are set again here in case an
    // earlier function changed them.
    config_.ExecMode = 0;
    config_.Interval = 5;
    config_.AutoStart = false;
    // From here on, ending the program throws ProgramEnded instead of killing the test process.
    // The former handler is kept for cleanup to put back.
    previousExit_ = ui_test::throwOnExit();
  }

  void cleanup() {
    // The window goes first, while its data directory and the throwing exit handler are still in
    // place.
    window_.reset();
    ui::setExitHandler(std::move(previousExit_));
    dir_.reset();
  }

  void newThenCancelLeavesStoreAndListUnchanged() {
    storeSetup("aaaa", "Existing");
    AppWindow& w = startWindow();
    // Measured after the window has started, so anything written during start-up does not count as
    // a change.
    const auto sizeBefore = fileSize();
    // Filled in by the callback and compared after the trigger: if the editor never opens, it
    // stays empty and the comparison fails.
    QString title;
    onModal<TransferEditor>([&](TransferEditor& d) {
      title = d.windowTitle();
      type(d, "serverLE", "127.0.0.1");  // typed, then thrown away
      click(d, "cancelPB");
    });
    w.newAction->trigger();
    QCOMPARE(title, QString("New Transfer"));
    QCOMPARE(fileSize(), sizeBefore);
    QCOMPARE(stored().size(), std::size_t{1});
    QCOMPARE(w.transfersModel()->rowCount(), 1);
  }

  void newThenOkAddsOneRow() {
    storeSetup("aaaa", "Existing");
    AppWindow& w = startWindow();
    // Another row is current beforehand, so the checks at the end prove that the selection moved
    // to the new setup.
    selectRow(w, 0);
    QVERIFY(w.conditions().value("isSelected"));
    QString name;
    int port = 0;
    onModal<TransferEditor>([&](TransferEditor& d) {
      QCOMPARE(d.parentWidget(), &w);
      // The name and port are read before anything is typed, so they are the values a new setup
      // starts with.
      name = child<QLineEdit>(d, "nameLE")->text();
      port = child<QSpinBox>(d, "portNE")->value();
      type(d, "serverLE", "127.0.0.1");
      type(d, "loginLE", "user");
      type(d, "passwordLE", "pw");
      type(d, "localDirLE", QString::fromStdString(localDir_));
      type(d, "remoteDirLE", "/srv/in");
      click(d, "acceptPB");
    });
    w.newAction->trigger();
    QCOMPARE(name, QString("New FTP Transfer"));
    QCOMPARE(port, 22);
    QCOMPARE(w.transfersModel()->rowCount(), 2);
    std::shared_ptr<core::Transfer> added;
    for (const auto& tr : w.transfersModel()->items()) {
      if (tr->TrID != "aaaa") added = tr;
    }
    QVERIFY(added);
    QCOMPARE(added->Name, std::string("New FTP Transfer"));
    QCOMPARE(added->Port, 22);
    QCOMPARE(added->DirectionStr, std::string("->"));
    // The generated key has 32 characters with two fixed pairs: "40" at positions 8 and 9, and
    // "80" at 16 and 17, as in xxxxxxxx40xxxxxx80xxxxxxxxxxxxxx.
    QCOMPARE(added->TrID.size(), std::size_t{32});
    QCOMPARE(added->TrID.substr(8, 2), std::string("40"));
    QCOMPARE(added->TrID.substr(16, 2), std::string("80"));
    // The saved setup is the current row, so that Run Selected (F9) runs it.
    QCOMPARE(w.FindSel().get(), added.get());
    QVERIFY(w.conditions().value("isSelected"));
    QVERIFY(w.run1Action->isEnabled());
    QVERIFY(w.fieldsTA()->selectionModel()->isRowSelected(rowOf(w, added->TrID), {}));
  }

  void editAndDeleteWithoutARowAskForOne() {
    storeSetup("aaaa", "Existing");
    AppWindow& w = startWindow();
    QVERIFY(!w.editAction->isEnabled());
    ui::ScriptedBoxes boxes;
    const auto sizeBefore = fileSize();
    // The handlers are called directly because trigger() does nothing on a disabled action.
    w.editAction_Triggered();
    w.delAction_Triggered();
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    for (const ui::BoxRequest& box : boxes.boxes()) {
      QCOMPARE(box.title, QString("Select Item"));
      QCOMPARE(box.text, QString("No item is selected. Select the item first."));
      QCOMPARE(box.owner, nullptr);
      QCOMPARE(box.icon, ui::BoxIcon::Information);
      QCOMPARE(box.buttons, ui::BoxButtons::Ok);
    }
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(fileSize(), sizeBefore);
  }

  void deleteAnsweredCancelThenOk() {
    storeSetup("aaaa", "First");
    storeSetup("bbbb", "Second");
    AppWindow& w = startWindow();
    selectRow(w, rowOf(w, "bbbb"));
    QVERIFY(w.delAction->isEnabled());
    const auto sizeBefore = fileSize();

    ui::ScriptedBoxes boxes;
    // The answer is queued before the trigger, which asks the question and acts on the reply
    // before it returns.
    boxes.answerNext(ui::kResultCancel);
    w.delAction->trigger();
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    // Read this reference before the second trigger, which records another request and may move
    // the stored ones.
    const ui::BoxRequest& box = boxes.boxes()[0];
    QCOMPARE(box.title, QString("Confirm"));
    QCOMPARE(box.text, QString("Confirm you want to delete this transfer setup."));
    QCOMPARE(box.owner, &w);
    QCOMPARE(box.icon, ui::BoxIcon::Question);
    QCOMPARE(box.buttons, ui::BoxButtons::OkCancel);
    QCOMPARE(fileSize(), sizeBefore);
    QCOMPARE(w.transfersModel()->rowCount(), 2);
    QCOMPARE(w.FindSel()->TrID, std::string("bbbb"));

    boxes.answerNext(ui::kResultOk);
    // The deletion is appended, so the file grows although a setup disappears: for the key "bbbb",
    // by the header size plus 4 bytes.
    w.delAction->trigger();
    // One deletion marker: a record header and the key, no value.
    QCOMPARE(fileSize(), sizeBefore + kvo::record::kHeaderSize + std::string("bbbb").size());
    QCOMPARE(w.transfersModel()->rowCount(), 1);
    QCOMPARE(w.transfersModel()->items()[0]->TrID, std::string("aaaa"));
    QCOMPARE(stored().size(), std::size_t{1});
    // No neighbouring row takes over after a deletion, so the commands that need a row are
    // disabled again.
    QVERIFY(!w.FindSel());
    QVERIFY(!w.conditions().value("isSelected"));
    QVERIFY(!w.editAction->isEnabled());
    QVERIFY(!w.delAction->isEnabled());
    QVERIFY(!w.run1Action->isEnabled());
  }

  // Enter and a double-click on a row edit it; Delete deletes it after the
  // same confirmation, which names the setup. None of them acts without a
  // current row.
  void keyboardAndDoubleClick_data() {
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<bool>("edits");
    QTest::newRow("Enter") << "Enter" << true;
    QTest::newRow("keypad Enter") << "keypad Enter" << true;
    QTest::newRow("double-click") << "double-click" << true;
    QTest::newRow("Delete") << "Delete" << false;
  }

  void keyboardAndDoubleClick() {
    QFETCH(QString, gesture);
    QFETCH(bool, edits);
    storeSetup("aaaa", "First");
    storeSetup("bbbb", "Second");
    AppWindow& w = startWindow();
    QTableView* view = w.fieldsTA();
    view->setFocus();
    // A negative row stands for "no current row" and matters to the double-click alone, which
    // needs a place to aim at. The key presses go to the view and act on whatever row is current.
    auto act = [&](int row) {
      if (gesture == "Enter") QTest::keyClick(view, Qt::Key_Return);
      if (gesture == "keypad Enter") QTest::keyClick(view, Qt::Key_Enter, Qt::KeypadModifier);
      if (gesture == "Delete") QTest::keyClick(view, Qt::Key_Delete);
      if (gesture == "double-click") {
        const QRect cell = view->visualRect(w.transfersModel()->index(row < 0 ? 0 : row, 1));
        // Without a current row the gesture goes to the empty area below the rows.
        const QPoint at =
            row < 0 ? QPoint(cell.center().x(), view->viewport()->height() - 2) : cell.center();
        // Item views receive their mouse events on the viewport, and the cell rectangle is in
        // viewport coordinates as well.
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      }
    };
    ui::ScriptedBoxes boxes;
    const auto sizeBefore = fileSize();

    // No current row: nothing happens, not even the no-row box.
    QString title;
    // Armed although the first gesture must open nothing: an editor that did open would be
    // cancelled and leave its title behind. The same callback then serves the second gesture, made
    // with a row selected.
    if (edits) {
      onModal<TransferEditor>([&](TransferEditor& d) {
        title = d.windowTitle();
        click(d, "cancelPB");
      });
    }
    act(-1);
    // Lets pending events run, so that an editor opened with a delay would be caught by the checks
    // below.
    QTest::qWait(50);
    QVERIFY(boxes.boxes().empty());
    QVERIFY(title.isEmpty());
    QCOMPARE(fileSize(), sizeBefore);

    const int row = rowOf(w, "bbbb");
    selectRow(w, row);
    if (edits) {
      act(row);
      // Retries while events are processed, since the editor may open after the gesture has
      // returned.
      QTRY_COMPARE(title, QString("Edit Transfer"));
      QVERIFY(boxes.boxes().empty());
      QCOMPARE(fileSize(), sizeBefore);
      // The rest concerns Delete, which asks for confirmation instead of opening an editor.
      return;
    }
    boxes.answerNext(ui::kResultCancel);
    act(row);
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    QCOMPARE(boxes.boxes()[0].title, QString("Confirm"));
    QCOMPARE(boxes.boxes()[0].text, QString("Confirm you want to delete this transfer setup."));
    QCOMPARE(boxes.boxes()[0].informative, QString("Transfer setup: Second"));
    QCOMPARE(fileSize(), sizeBefore);
    boxes.answerNext(ui::kResultOk);
    act(row);
    QCOMPARE(w.transfersModel()->rowCount(), 1);
    QCOMPARE(stored().size(), std::size_t{1});
    QCOMPARE(stored()[0]->TrID, std::string("aaaa"));
  }

  // During a run the list takes no input, so the keys do nothing.
  void keysDoNothingWhileDisabled() {
    storeSetup("aaaa", "First");
    AppWindow& w = startWindow();
    selectRow(w, 0);
    // Puts the window into its running state without starting a run, so the test needs no server
    // and no waiting.
    w.setRunning(true);
    ui::ScriptedBoxes boxes;
    QTest::keyClick(w.fieldsTA(), Qt::Key_Delete);
    QTest::keyClick(w.fieldsTA(), Qt::Key_Return);
    QVERIFY(boxes.boxes().empty());
    QVERIFY(!QApplication::activeModalWidget());
    w.setRunning(false);
  }

  void editOkStoresAndReloads() {
    storeSetup("aaaa", "First");
    storeSetup("bbbb", "Second");
    AppWindow& w = startWindow();
    selectRow(w, rowOf(w, "bbbb"));
    QString title;
    onModal<TransferEditor>([&](TransferEditor& d) {
      title = d.windowTitle();
      QCOMPARE(child<QLineEdit>(d, "nameLE")->text(), QString("Second"));
      type(d, "serverLE", "sftp.example");
      click(d, "acceptPB");
    });
    w.editAction->trigger();
    QCOMPARE(title, QString("Edit Transfer"));
    QCOMPARE(stored().size(), std::size_t{2});
    // Looked up again, because OK reloads the list and the row found earlier need not be the same.
    const int row = rowOf(w, "bbbb");
    QCOMPARE(w.transfersModel()->items()[static_cast<std::size_t>(row)]->Server,
             std::string("sftp.example"));
    // The untouched setup is checked as well, so an edit that wrote into the wrong record would be
    // seen.
    for (const auto& tr : stored()) {
      QCOMPARE(tr->Server, std::string(tr->TrID == "bbbb" ? "sftp.example" : "127.0.0.1"));
    }
    // The reloaded record of the edited setup is the current row, ready for F9.
    QVERIFY(w.FindSel());
    QCOMPARE(w.FindSel()->TrID, std::string("bbbb"));
    QCOMPARE(w.FindSel()->Server, std::string("sftp.example"));
    QVERIFY(w.run1Action->isEnabled());
  }

  void editCancelledAfterRefusedOkKeepsSubmittedValuesInRow() {
    storeSetup("aaaa", "First");
    AppWindow& w = startWindow();
    selectRow(w, 0);
    // Holding the record keeps it alive, so the later pointer comparison shows whether the list
    // still has this very object.
    std::shared_ptr<core::Transfer> record = w.FindSel();
    const auto sizeBefore = fileSize();
    ui::ScriptedBoxes boxes;
    int result = 0;
    onModal<TransferEditor>([&](TransferEditor& d) {
      type(d, "nameLE", "Renamed");
      // The remote folder is given the same path as the local one, which makes OK refuse the
      // setup.
      type(d, "remoteDirLE", QString::fromStdString(localDir_));
      click(d, "acceptPB");  // refused: the same folder twice
      // 0 stands for an editor that is still open. Had OK been accepted, the dialog would be
      // hidden and its result would be 1.
      result = d.isVisible() ? 0 : d.result();
      click(d, "cancelPB");
    });
    w.editAction->trigger();
    QCOMPARE(result, 0);
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    QCOMPARE(boxes.boxes()[0].title, QString("Invalid Folders"));
    // The catalogue's own record holds what was submitted, and the row shows it...
    QCOMPARE(w.transfersModel()->items()[0].get(), record.get());
    QCOMPARE(record->Name, std::string("Renamed"));
    QCOMPARE(record->RemoteDir, localDir_);
    const QModelIndex nameCell = w.transfersModel()->index(0, ui::TransfersModel::Name);
    QCOMPARE(w.transfersModel()->data(nameCell).toString(), QString("Renamed"));
    // ...while the data file is untouched, and the next reload brings it back.
    QCOMPARE(fileSize(), sizeBefore);
    QCOMPARE(stored()[0]->Name, std::string("First"));
    // The reload replaces the edited record in memory with the one from the file, so "Renamed"
    // becomes "First" again.
    w.ReloadTransfers();
    QCOMPARE(w.transfersModel()->items()[0]->Name, std::string("First"));
  }

  void editCancelledAtOnceChangesNothing() {
    storeSetup("aaaa", "First");
    AppWindow& w = startWindow();
    selectRow(w, 0);
    onModal<TransferEditor>([&](TransferEditor& d) {
      // Without OK the typed name stays in the editor's field, unlike in the refused case above,
      // where pressing OK had already copied it to the record.
      type(d, "nameLE", "Typed only");
      click(d, "cancelPB");
    });
    w.editAction->trigger();
    QCOMPARE(w.FindSel()->Name, std::string("First"));
    // No reload after Cancel: the row stays current.
    QVERIFY(w.conditions().value("isSelected"));
  }

  void deleteWithUnopenableStoreEndsTheProgram() {
    storeSetup("aaaa", "First");
    AppWindow& w = startWindow();
    selectRow(w, 0);
    // A folder now stands at the path of the data file, so opening it as a file fails, although
    // the window has already loaded its list.
    fs::remove(configPath_);
    fs::create_directory(configPath_);
    ui::ScriptedBoxes boxes;
    try {
      // Called directly and not through the action: the exit handler throws, and Qt does not
      // support exceptions passing through its signal delivery.
      w.delAction_Triggered();
      QFAIL("the program went on");
    } catch (const ProgramEnded& e) {
      QCOMPARE(e.code, 1);
    }
    // The first box is the confirmation, which counts as OK since no answer was queued; the second
    // is the warning about the file.
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QCOMPARE(boxes.boxes()[1].title, QString("Warning"));
    QCOMPARE(boxes.boxes()[1].text, QString("Can not open configuration file. Contact support"));
  }
};

QTEST_MAIN(ListCommandsTest)
#include "list_commands_test.moc"
