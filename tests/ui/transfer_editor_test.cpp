// SPDX-License-Identifier: MIT
// The transfer editor on the offscreen platform: its form, the field checks
// as the user types, the error line, OK's folder checks and storing, the
// folder picker, the connection test, and the dialog's results.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo/store.h"
#include "setup/catalogue.h"
#include "setup/transfer.h"
#include "support/test_sshd.h"
#include "ui/app_shell.h"
#include "ui/host_key_questions.h"
#include "ui/message_box.h"
#include "ui/transfer_editor.h"
#include "ui_test_support.h"

using ui::TransferEditor;
using ui_test::ProgramEnded;
using ui_test::StderrCapture;
namespace fs = std::filesystem;

namespace {

// The record the New command hands over.
core::Transfer newRecord() {
  core::Transfer tr;
  tr.TrID = "0123456789abcdef4000800000000000";
  tr.Name = "New FTP Transfer";
  tr.Port = 22;
  return tr;
}

template <class W>
W* child(QWidget& parent, const char* name) {
  W* w = parent.findChild<W*>(QString::fromLatin1(name));
  if (!w) qWarning("no widget named %s", name);
  return w;
}

}  // namespace

class TransferEditorTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::string configPath_;
  std::string localDir_;  // an existing folder on the local disk
  std::unique_ptr<QWidget> owner_;
  ui::ExitHandler previousExit_;

  // A record whose every field passes the form's checks.
  core::Transfer completeRecord() const {
    core::Transfer tr = newRecord();
    tr.Name = "Nightly";
    tr.Server = "sftp.example";
    tr.LoginName = "ops";
    tr.Password = "pw";
    tr.LocalDir = localDir_;
    tr.RemoteDir = "/out";
    return tr;
  }

  std::unique_ptr<TransferEditor> makeEditor(core::Transfer& record, bool editMode = false) {
    return std::make_unique<TransferEditor>(owner_.get(), record, editMode, configPath_);
  }

  static void type(TransferEditor& d, const char* name, const QString& text) {
    QLineEdit* edit = child<QLineEdit>(d, name);
    QVERIFY(edit);
    edit->setText(text);
  }

  // Fills every checked field with a value that passes.
  void fillValid(TransferEditor& d) {
    type(d, "serverLE", "127.0.0.1");
    type(d, "loginLE", "user");
    type(d, "passwordLE", "secret");
    type(d, "localDirLE", QString::fromStdString(localDir_));
    type(d, "remoteDirLE", "/srv/in");
  }

  static bool okEnabled(TransferEditor& d) {
    return child<QPushButton>(d, "acceptPB")->isEnabled();
  }

  static void pressOk(TransferEditor& d) {
    QTest::mouseClick(child<QPushButton>(d, "acceptPB"), Qt::LeftButton);
  }

  // Every key of the data file but "_config".
  std::vector<std::string> storedKeys() {
    std::unique_ptr<kvo::Store> store;
    kvo::Error err = kvo::Store::New(configPath_, store);
    if (err || !store) return {"<store did not open>"};
    std::vector<std::string> keys;
    for (const std::string& k : store->GetKeys("", -1)) {
      if (k != "_config") keys.push_back(k);
    }
    store->Close();
    return keys;
  }

  std::string storedBytes(const std::string& key) {
    std::string bytes;
    if (!ui_test::readStoredBytes(configPath_, key, bytes)) return {};
    return bytes;
  }

  std::shared_ptr<core::Transfer> storedSetup(const std::string& id) {
    std::vector<std::shared_ptr<core::Transfer>> items;
    if (!core::loadCatalogue(configPath_, items).isOk()) return nullptr;
    for (auto& tr : items) {
      if (tr->TrID == id) return tr;
    }
    return nullptr;
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(ui_test::useConfigHome(*dir_, configPath_));
    localDir_ = (fs::path(dir_->path().toStdString()) / "outbox").string();
    fs::create_directory(localDir_);
    owner_ = std::make_unique<QWidget>();
    previousExit_ = ui_test::throwOnExit();
  }

  void cleanup() {
    owner_.reset();
    ui::setExitHandler(std::move(previousExit_));
    dir_.reset();
  }

  void newDialogOpeningState() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    QCOMPARE(d->windowTitle(), QString("New Transfer"));
    // At least the designed size, and never less than the form needs.
    QCOMPARE(d->minimumSize(), QSize(830, 460).expandedTo(d->layout()->totalMinimumSize()));
    QCOMPARE(d->parentWidget(), owner_.get());
    QCOMPARE(child<QLineEdit>(*d, "nameLE")->text(), QString("New FTP Transfer"));
    QSpinBox* port = child<QSpinBox>(*d, "portNE");
    QCOMPARE(port->value(), 22);
    QCOMPARE(port->suffix(), QString(" port"));
    QCOMPARE(port->text(), QString("22 port"));
    QVERIFY(child<QRadioButton>(*d, "LocalToRemote")->isChecked());
    QVERIFY(!child<QRadioButton>(*d, "RemoteToLocal")->isChecked());
    QCOMPARE(child<QLineEdit>(*d, "passwordLE")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QLabel>(*d, "ep")->text(),
             QString("Server address : Missing value in the field."));
    QCOMPARE(d->errorText(), child<QLabel>(*d, "ep")->text());
    QVERIFY(!okEnabled(*d));
    QVERIFY(child<QPushButton>(*d, "acceptPB")->isDefault());
    QVERIFY(child<QPushButton>(*d, "cancelPB")->isEnabled());
    QLabel* message = child<QLabel>(*d, "messageLB");
    QVERIFY(message->text().isEmpty());
    QVERIFY(message->font().bold());
    QCOMPARE(message->font().family(), d->font().family());
    QCOMPARE(message->font().pointSizeF(), d->font().pointSizeF());
    // Opening changes nothing in the record.
    QCOMPARE(tr.Name, std::string("New FTP Transfer"));
    QVERIFY(tr.DirectionStr.empty());

    core::Transfer other = newRecord();
    QCOMPARE(makeEditor(other, /*editMode=*/true)->windowTitle(), QString("Edit Transfer"));
  }

  void formRowsCaptionsAndSpans() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    auto* grid = d->findChild<QGridLayout*>();
    QVERIFY(grid);
    QCOMPARE(grid->columnCount(), 10);
    // Sixteen rows, the "Write in place" box and the key file below them, and
    // the stretch.
    QCOMPARE(grid->rowCount(), 19);
    struct Cell {
      int row, column, span;
      QString what;  // a widget's object name, or a label's text
    };
    const Cell cells[] = {
        {0, 0, 2, "Transfer name :"},
        {0, 2, 6, "nameLE"},
        {1, 0, 2, "Server address :"},
        {1, 2, 6, "serverLE"},
        {2, 0, 2, "Server port :"},
        {2, 2, 2, "portNE"},
        {4, 0, 2, "Login name :"},
        {4, 2, 4, "loginLE"},
        {5, 0, 2, "Password :"},
        {5, 2, 4, "passwordLE"},
        {7, 0, 10, "directionGB"},
        {8, 0, 2, "Local directory :"},
        {8, 2, 7, "localDirLE"},
        {8, 9, 1, "browsePB"},
        {9, 0, 2, "Remote directory :"},
        {9, 2, 7, "remoteDirLE"},
        {9, 9, 1, "testPB"},
        {11, 0, 2, "Message :"},
        {11, 2, 8, "messageLB"},
        {12, 0, 10, "ep"},
        {13, 0, 10,
         "Destination directory should be write enabled. Login name and password are case "
         "sensitive."},
        {14, 0, 10, "Use single dot if remote directory is simply a current directory."},
        {15, 0, 10, "Only works with files in single directory. Can not transfer subdirectories."},
        {16, 0, 10, "writeInPlaceCB"},
        {17, 0, 2, "Key file :"},
        {17, 2, 7, "keyFileLE"},
        {17, 9, 1, "keyFileBrowsePB"},
    };
    for (const Cell& c : cells) {
      QLayoutItem* item = grid->itemAtPosition(c.row, c.column);
      QVERIFY2(item && item->widget(), qPrintable(c.what));
      QWidget* w = item->widget();
      auto* label = qobject_cast<QLabel*>(w);
      const bool matches = w->objectName() == c.what || (label && label->text() == c.what);
      QVERIFY2(matches, qPrintable(c.what));
      int row, column, rowSpan, columnSpan;
      grid->getItemPosition(grid->indexOf(w), &row, &column, &rowSpan, &columnSpan);
      QCOMPARE(columnSpan, c.span);
    }
    // Fixed gaps of 20 pixels fill the rest of the rows.
    for (int row : {3, 6, 10}) {
      QLayoutItem* gap = grid->itemAtPosition(row, 0);
      QVERIFY(gap && gap->spacerItem());
      QCOMPARE(gap->sizeHint().height(), 20);
    }
    for (auto [row, column] : {std::pair{0, 8}, {1, 8}, {2, 4}, {4, 6}, {5, 6}}) {
      QLayoutItem* gap = grid->itemAtPosition(row, column);
      QVERIFY(gap && gap->spacerItem());
      QCOMPARE(gap->sizeHint().width(), 20);
    }
    QCOMPARE(child<QGroupBox>(*d, "directionGB")->title(), QString("Transfer Direction"));
    QCOMPARE(child<QRadioButton>(*d, "LocalToRemote")->text(), QString("Local to remote"));
    QCOMPARE(child<QRadioButton>(*d, "RemoteToLocal")->text(), QString("Remote to local"));
    QCOMPARE(child<QPushButton>(*d, "browsePB")->text(), QString("..."));
    QCOMPARE(child<QPushButton>(*d, "testPB")->text(), QString("Test"));
    QCOMPARE(child<QPushButton>(*d, "acceptPB")->text(), QString("OK"));
    QCOMPARE(child<QPushButton>(*d, "cancelPB")->text(), QString("Cancel"));
  }

  void errorLineFollowsTheFirstFailingFieldAndOkFollowsAll() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    struct Step {
      const char* field;
      QString text;
      QString errorAfter;
    };
    const Step steps[] = {
        {"serverLE", "127.0.0.1", "Login name : Missing value in the field."},
        {"loginLE", "user", "Password : Missing value in the field."},
        {"passwordLE", "secret", "Local directory : Missing value in the field."},
        {"localDirLE", QString::fromStdString(localDir_),
         "Remote directory : Missing value in the field."},
        {"remoteDirLE", "/srv/in", ""},
        {"nameLE", "", "Transfer name : Missing value in the field."},
        {"nameLE", "Nightly", ""},
    };
    for (const Step& s : steps) {
      type(*d, s.field, s.text);
      QCOMPARE(d->errorText(), s.errorAfter);
      QCOMPARE(okEnabled(*d), s.errorAfter.isEmpty());
    }
  }

  void portRange_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0") << "0" << false;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("22") << "22" << true;
    QTest::newRow("65500") << "65500" << true;
    QTest::newRow("65501") << "65501" << false;
    QTest::newRow("65535") << "65535" << false;
    QTest::newRow("no digits") << "" << false;
  }

  void portRange() {
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    QVERIFY(okEnabled(*d));
    QSpinBox* port = child<QSpinBox>(*d, "portNE");
    port->selectAll();
    port->setFocus();
    QTest::keyClick(port, Qt::Key_Backspace);
    QTest::keyClicks(port, typed);
    QCOMPARE(okEnabled(*d), accepted);
    QCOMPARE(
        d->errorText(),
        accepted ? QString() : QString("Server port : The number is out of the allowed range."));
    if (accepted) {
      pressOk(*d);
      QCOMPARE(d->result(), 1);
      QCOMPARE(tr.Port, typed.toInt());
    }
  }

  void refusedSubmitWritesNothingAndLogsIt() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    d->show();
    type(*d, "nameLE", "Typed");
    ui::ScriptedBoxes boxes;
    StderrCapture err;
    d->accept();  // as OK would, were it not disabled
    const QString text = QString::fromStdString(err.take());
    QVERIFY2(QRegularExpression("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} validation failed\n$")
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(d->isVisible());
    QCOMPARE(tr.Name, std::string("New FTP Transfer"));
    QVERIFY(boxes.boxes().empty());
    QVERIFY(storedKeys().empty());
  }

  void localFolderCheck() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    const fs::path base(dir_->path().toStdString());
    type(*d, "localDirLE", QString::fromStdString((base / "absent").string()));
    QCOMPARE(d->errorText(), QString("Local directory : Folder does not exist."));
    QVERIFY(!okEnabled(*d));
    // A plain file passes: the check asks only whether the entry exists.
    const fs::path file = base / "plain.txt";
    std::ofstream(file) << "x";
    type(*d, "localDirLE", QString::fromStdString(file.string()));
    QCOMPARE(d->errorText(), QString());
    QVERIFY(okEnabled(*d));
  }

  void passwordOfBlanksIsAValue() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    type(*d, "passwordLE", "");
    QCOMPARE(d->errorText(), QString("Password : Missing value in the field."));
    QVERIFY(!okEnabled(*d));
    type(*d, "passwordLE", "   ");
    QCOMPARE(d->errorText(), QString());
    QVERIFY(okEnabled(*d));
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QCOMPARE(d->result(), 1);
    auto stored = storedSetup(tr.TrID);
    QVERIFY(stored);
    QCOMPARE(stored->Password, std::string("   "));
  }

  void sameFoldersAreRefusedAndNothingIsStored() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    d->show();
    fillValid(*d);
    type(*d, "nameLE", "Loop");
    type(*d, "remoteDirLE", QString::fromStdString(localDir_));
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    const ui::BoxRequest& box = boxes.boxes()[0];
    QCOMPARE(box.title, QString("Invalid Folders"));
    QCOMPARE(box.text, QString("Input and output folders can not be the same."));
    QCOMPARE(box.icon, ui::BoxIcon::Error);
    QCOMPARE(box.buttons, ui::BoxButtons::Ok);
    QCOMPARE(box.owner, owner_.get());
    QVERIFY(d->isVisible());
    QCOMPARE(d->result(), 0);
    QVERIFY(storedKeys().empty());
    // The submit has written the form into the record all the same.
    QCOMPARE(tr.Name, std::string("Loop"));
    QCOMPARE(tr.RemoteDir, localDir_);
    QVERIFY(tr.DirectionStr.empty());
    // OK stays usable, and Cancel afterwards keeps those values.
    QVERIFY(okEnabled(*d));
    QTest::mouseClick(child<QPushButton>(*d, "cancelPB"), Qt::LeftButton);
    QCOMPARE(d->result(), 2);
    QVERIFY(!d->isVisible());
    QCOMPARE(tr.Name, std::string("Loop"));
    QVERIFY(storedKeys().empty());
  }

  void folderComparisonIsExact() {
    // C:\data and c:\data are two texts; on this system they name a folder
    // relative to the working folder, which the check finds there.
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_->path()));
    fs::create_directory("C:\\data");
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    type(*d, "localDirLE", "C:\\data");
    type(*d, "remoteDirLE", "c:\\data");
    QVERIFY(okEnabled(*d));
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QDir::setCurrent(cwd);
    // Drive C counts as local: no box at all.
    QCOMPARE(boxes.boxes().size(), std::size_t{0});
    QCOMPARE(d->result(), 1);
    auto stored = storedSetup(tr.TrID);
    QVERIFY(stored);
    QCOMPARE(stored->LocalDir, std::string("C:\\data"));
    QCOMPARE(stored->RemoteDir, std::string("c:\\data"));
  }

  void networkWarningThenStored() {
    // A relative path depends on where the program starts: not a local folder.
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_->path()));
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    type(*d, "localDirLE", "outbox");
    QVERIFY(okEnabled(*d));
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QDir::setCurrent(cwd);
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    const ui::BoxRequest& box = boxes.boxes()[0];
    QCOMPARE(box.title, QString("Network Files Not Recommended"));
    QCOMPARE(box.text,
             QString("Local directory should not be on the network. Copy files to local disk."));
    QCOMPARE(box.icon, ui::BoxIcon::Warning);
    QCOMPARE(box.owner, owner_.get());
    QCOMPARE(d->result(), 1);
    auto stored = storedSetup(tr.TrID);
    QVERIFY(stored);
    QCOMPARE(stored->LocalDir, std::string("outbox"));
  }

  void localAbsoluteFolderDrawsNoWarning() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QCOMPARE(boxes.boxes().size(), std::size_t{0});
    QCOMPARE(d->result(), 1);
  }

  void directionStrStored_data() {
    QTest::addColumn<bool>("remoteToLocal");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("inFile");
    QTest::newRow("upload") << false << "->"
                            << "\"DirectionStr\":\"-\\u003e\"";
    QTest::newRow("download") << true << "<-"
                              << "\"DirectionStr\":\"\\u003c-\"";
  }

  void directionStrStored() {
    QFETCH(bool, remoteToLocal);
    QFETCH(QString, shown);
    QFETCH(QString, inFile);
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    QTest::mouseClick(child<QRadioButton>(*d, remoteToLocal ? "RemoteToLocal" : "LocalToRemote"),
                      Qt::LeftButton);
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QCOMPARE(d->result(), 1);
    QCOMPARE(tr.Direction, remoteToLocal ? 1 : 0);
    QCOMPARE(QString::fromStdString(tr.DirectionStr), shown);
    auto stored = storedSetup(tr.TrID);
    QVERIFY(stored);
    QCOMPARE(stored->Direction, remoteToLocal ? 1 : 0);
    QCOMPARE(QString::fromStdString(stored->DirectionStr), shown);
    QVERIFY(QString::fromStdString(storedBytes(tr.TrID)).contains(inFile));
  }

  void storedPasswordIsNotInTheClear() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    type(*d, "passwordLE", "Sup3r-s3cret!");
    pressOk(*d);
    QCOMPARE(d->result(), 1);
    std::ifstream in(configPath_, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY(!file.empty());
    QVERIFY(file.find("Sup3r-s3cret!") == std::string::npos);
    QCOMPARE(storedSetup(tr.TrID)->Password, std::string("Sup3r-s3cret!"));
  }

  void passwordThatCanNotBeProtectedIsNotStored() {
    // A key file of the wrong size is refused, never used.
    {
      std::ofstream key(core::secretKeyPathFor(configPath_), std::ios::binary);
      key << "short";
    }
    fs::permissions(core::secretKeyPathFor(configPath_),
                    fs::perms::owner_read | fs::perms::owner_write);
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    d->show();
    fillValid(*d);
    type(*d, "passwordLE", "Sup3r-s3cret!");
    ui::ScriptedBoxes boxes;
    pressOk(*d);
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    const ui::BoxRequest& box = boxes.boxes()[0];
    QCOMPARE(box.title, QString("Error"));
    QVERIFY2(box.text.startsWith("The password could not be protected: "), qPrintable(box.text));
    QVERIFY(!box.text.contains("Sup3r-s3cret!"));
    QCOMPARE(box.icon, ui::BoxIcon::Error);
    QVERIFY(d->isVisible());
    QCOMPARE(d->result(), 0);
    QVERIFY(okEnabled(*d));
    QVERIFY(storedKeys().empty());
    std::ifstream in(configPath_, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY(file.find("Sup3r-s3cret!") == std::string::npos);
  }

  void storeThatCanNotBeOpenedEndsTheProgram() {
    // A folder where the data file should be: the store can not open it.
    fs::create_directory(configPath_);
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    ui::ScriptedBoxes boxes;
    try {
      // Straight to the OK handler: the exception must not pass through Qt.
      d->accept();
      QFAIL("the program went on");
    } catch (const ProgramEnded& e) {
      QCOMPARE(e.code, 1);
    }
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    QCOMPARE(boxes.boxes()[0].title, QString("Warning"));
    QCOMPARE(boxes.boxes()[0].text, QString("Can not open configuration file. Contact support"));
  }

  void editFillsTheFormFromTheRecord() {
    core::Transfer tr = newRecord();
    tr.Name = "Nightly";
    tr.Server = "sftp.example";
    tr.Port = 2222;
    tr.LoginName = "ops";
    tr.Password = "pw";
    tr.LocalDir = localDir_;
    tr.Direction = 1;
    tr.DirectionStr = "<-";
    tr.RemoteDir = "/out";
    tr.LastRunTime = "kept";
    auto d = makeEditor(tr, true);
    QCOMPARE(child<QLineEdit>(*d, "nameLE")->text(), QString("Nightly"));
    QCOMPARE(child<QLineEdit>(*d, "serverLE")->text(), QString("sftp.example"));
    QCOMPARE(child<QSpinBox>(*d, "portNE")->value(), 2222);
    QCOMPARE(child<QLineEdit>(*d, "loginLE")->text(), QString("ops"));
    QCOMPARE(child<QLineEdit>(*d, "passwordLE")->text(), QString("pw"));
    QVERIFY(child<QRadioButton>(*d, "RemoteToLocal")->isChecked());
    QCOMPARE(child<QLineEdit>(*d, "localDirLE")->text(), QString::fromStdString(localDir_));
    QCOMPARE(child<QLineEdit>(*d, "remoteDirLE")->text(), QString("/out"));
    QVERIFY(okEnabled(*d));
    // Typing alone does not touch the record; OK's submit does.
    type(*d, "serverLE", "other.example");
    QCOMPARE(tr.Server, std::string("sftp.example"));
    pressOk(*d);
    QCOMPARE(d->result(), 1);
    QCOMPARE(tr.Server, std::string("other.example"));
    auto stored = storedSetup(tr.TrID);
    QVERIFY(stored);
    QCOMPARE(stored->Server, std::string("other.example"));
    QCOMPARE(stored->LastRunTime, std::string("kept"));
    QCOMPARE(stored->TrID, tr.TrID);
  }

  // The "Write in place" box shows the record's choice and OK stores what
  // it shows.
  void writeInPlaceBoxCarriesTheChoice() {
    for (const bool stored : {false, true}) {
      core::Transfer tr = completeRecord();
      tr.WriteInPlace = stored;
      auto d = makeEditor(tr, true);
      QCheckBox* box = child<QCheckBox>(*d, "writeInPlaceCB");
      QVERIFY(box->text().startsWith("Write in place"));
      QCOMPARE(box->isChecked(), stored);
      box->setChecked(!stored);
      pressOk(*d);
      QCOMPARE(d->result(), 1);
      auto back = storedSetup(tr.TrID);
      QVERIFY(back);
      QCOMPARE(back->WriteInPlace, !stored);
    }
  }

  // A key file lets the password (its passphrase) be empty; a key file that
  // is not there is reported; OK stores the path.
  void keyFileFieldCarriesThePath() {
    const std::string key = (fs::path(dir_->path().toStdString()) / "id_ed25519").string();
    std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    core::Transfer tr = completeRecord();
    tr.Password = "phrase";
    tr.KeyFile = key;
    auto d = makeEditor(tr, true);
    QLineEdit* keyFile = child<QLineEdit>(*d, "keyFileLE");
    QCOMPARE(keyFile->text(), QString::fromStdString(key));
    QVERIFY(okEnabled(*d));
    type(*d, "passwordLE", "");
    QVERIFY(okEnabled(*d));
    keyFile->setText(QString::fromStdString(key + ".missing"));
    QCOMPARE(d->errorText(), QString("Key file : File does not exist."));
    QVERIFY(!okEnabled(*d));
    keyFile->clear();
    QCOMPARE(d->errorText(), QString("Password : Missing value in the field."));
    keyFile->setText(QString::fromStdString(key));
    QVERIFY(d->errorText().isEmpty());
    pressOk(*d);
    QCOMPARE(d->result(), 1);
    auto back = storedSetup(tr.TrID);
    QVERIFY(back);
    QCOMPARE(back->KeyFile, key);
    QCOMPARE(back->Password, std::string());
  }

  void keyFileBrowseAndTestTakeTheTypedPath() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    const QString picked = QDir::toNativeSeparators(dir_->path() + "/id_ecdsa");
    ui::ScriptedBoxes boxes;
    boxes.pickNext(picked);
    QTest::mouseClick(child<QPushButton>(*d, "keyFileBrowsePB"), Qt::LeftButton);
    QCOMPARE(boxes.pickers().size(), std::size_t{1});
    QVERIFY(boxes.pickers()[0].file);
    QCOMPARE(boxes.pickers()[0].caption, QString("Select private key file"));
    QCOMPARE(boxes.pickers()[0].owner, d.get());
    QCOMPARE(child<QLineEdit>(*d, "keyFileLE")->text(), picked);
    // A cancelled picker changes nothing.
    QTest::mouseClick(child<QPushButton>(*d, "keyFileBrowsePB"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(*d, "keyFileLE")->text(), picked);

    std::vector<ui::ConnectionRequest> calls;
    d->setConnectionTest([&](const ui::ConnectionRequest& r) {
      calls.push_back(r);
      return core::ConnectionOutcome{"Connected", "Remote connection successful",
                                     core::ConnectionOutcome::Icon::Information};
    });
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].keyFile, picked.toStdString());
    QVERIFY(tr.KeyFile.empty());
  }

  void browseSetsTheLocalFolder() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    ui::ScriptedBoxes boxes;
    boxes.pickNext(QString::fromStdString(localDir_));
    QTest::mouseClick(child<QPushButton>(*d, "browsePB"), Qt::LeftButton);
    QCOMPARE(boxes.pickers().size(), std::size_t{1});
    QCOMPARE(boxes.pickers()[0].caption, QString("Select folder for local files"));
    QVERIFY(boxes.pickers()[0].startDir.isEmpty());
    QCOMPARE(boxes.pickers()[0].owner, d.get());
    QCOMPARE(child<QLineEdit>(*d, "localDirLE")->text(), QString::fromStdString(localDir_));
    // The new text is checked at once.
    fillValid(*d);
    QVERIFY(okEnabled(*d));
    // A cancelled picker changes nothing.
    QTest::mouseClick(child<QPushButton>(*d, "browsePB"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(*d, "localDirLE")->text(), QString::fromStdString(localDir_));
    QVERIFY(tr.LocalDir.empty());
  }

  void testButtonUsesTheTypedValues() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    type(*d, "loginLE", "ops");
    type(*d, "passwordLE", "pw");
    type(*d, "remoteDirLE", ".");
    child<QSpinBox>(*d, "portNE")->setValue(2222);
    QPushButton* test = child<QPushButton>(*d, "testPB");
    std::vector<ui::ConnectionRequest> calls;
    bool enabledDuringTest = true;
    d->setConnectionTest([&](const ui::ConnectionRequest& r) {
      calls.push_back(r);
      enabledDuringTest = test->isEnabled();
      return core::ConnectionOutcome{"Error",
                                     "Unable to read remote directory. Use absolute path, "
                                     "avoid relative paths.\r\nError: no such file",
                                     core::ConnectionOutcome::Icon::Error};
    });
    ui::ScriptedBoxes boxes;
    // The checks need not pass: the server field is still empty.
    QVERIFY(!okEnabled(*d));
    QTest::mouseClick(test, Qt::LeftButton);
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].server, std::string(""));
    QCOMPARE(calls[0].login, std::string("ops"));
    QCOMPARE(calls[0].password, std::string("pw"));
    QCOMPARE(calls[0].remoteDir, std::string("."));
    QCOMPARE(calls[0].port, 2222);
    QCOMPARE(calls[0].options.knownHostsPath,
             core::knownHostsPath(fs::path(configPath_).parent_path().string()));
    QVERIFY(!enabledDuringTest);
    QVERIFY(test->isEnabled());
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    const ui::BoxRequest& box = boxes.boxes()[0];
    QCOMPARE(box.title, QString("Error"));
    QCOMPARE(box.text, QString("Unable to read remote directory. Use absolute path, avoid relative "
                               "paths.\nError: no such file"));
    QCOMPARE(box.icon, ui::BoxIcon::Error);
    QCOMPARE(box.owner, nullptr);
    // The record is not consulted and not changed.
    QVERIFY(tr.LoginName.empty());
    QVERIFY(storedKeys().empty());
  }

  void testButtonAgainstARealServer() {
    qbx::test::TestSshd server;
    std::string why;
    if (!server.start(why)) {
      if (qbx::test::inCi()) QFAIL(qPrintable("test sshd: " + QString::fromStdString(why)));
      QSKIP(qPrintable("test sshd unavailable: " + QString::fromStdString(why)));
    }
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    type(*d, "serverLE", QString::fromStdString(server.host()));
    child<QSpinBox>(*d, "portNE")->setValue(server.port());
    type(*d, "loginLE", QString::fromStdString(server.user()));
    type(*d, "passwordLE", QString::fromStdString(server.password()));
    type(*d, "remoteDirLE", QString::fromStdString(server.remoteDir()));
    ui::ScriptedBoxes boxes;
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
    // The first key is trusted only when the user says so (the script's
    // answer is OK: Yes).
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QCOMPARE(boxes.boxes()[0].title, QString("Unknown Host Key"));
    QCOMPARE(boxes.boxes()[1].title, QString("Connected"));
    QCOMPARE(boxes.boxes()[1].text, QString("Remote connection successful"));
    QCOMPARE(boxes.boxes()[1].icon, ui::BoxIcon::Information);
    // The key accepted here is recorded beside the data file, for the runs.
    QVERIFY(fs::exists(core::knownHostsPath(fs::path(configPath_).parent_path().string())));

    // A wrong password is reported, not taken.
    boxes.clear();
    type(*d, "passwordLE", "wrong");
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
    QCOMPARE(boxes.boxes().size(), std::size_t{1});
    QCOMPARE(boxes.boxes()[0].title, QString("Error"));
    QVERIFY2(boxes.boxes()[0].text.startsWith(
                 QString("Unable to connect to [127.0.0.1:%1]: ").arg(server.port())),
             qPrintable(boxes.boxes()[0].text));
    QVERIFY(storedKeys().empty());
  }

  // Space on Test tests; focus comes back to Test, so that Space tests again
  // and never presses OK, the default button.
  void focusReturnsToTestAfterATest() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    fillValid(*d);
    auto tests = std::make_shared<std::atomic<int>>(0);
    d->setConnectionTest([tests](const ui::ConnectionRequest&) {
      ++*tests;
      return core::ConnectionOutcome{"Connected", "Remote connection successful",
                                     core::ConnectionOutcome::Icon::Information};
    });
    d->show();
    QApplication::setActiveWindow(d.get());
    QVERIFY(QTest::qWaitForWindowActive(d.get()));
    QPushButton* test = child<QPushButton>(*d, "testPB");
    QVERIFY(child<QPushButton>(*d, "acceptPB")->isEnabled());
    test->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(test->hasFocus());
    ui::ScriptedBoxes boxes;
    for (int round = 1; round <= 2; ++round) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
      QCOMPARE(tests->load(), round);
      // The editor's own focus, which the window system gives back to it
      // when the boxes of the test have gone.
      QTRY_COMPARE(d->focusWidget(), static_cast<QWidget*>(test));
      QVERIFY(d->isVisible());
      QApplication::setActiveWindow(d.get());
      QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(test));
    }
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QVERIFY(storedKeys().empty());
  }

  // Every field can be named by a screen reader; the browse button says
  // what it browses for.
  void everyFieldHasAnAccessibleName() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    const QStringList unnamed = ui_test::unnamedControls(*d);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
    QCOMPARE(child<QLineEdit>(*d, "serverLE")->accessibleName(), QString("Server address"));
    QCOMPARE(child<QSpinBox>(*d, "portNE")->accessibleName(), QString("Server port"));
    QCOMPARE(child<QPushButton>(*d, "browsePB")->accessibleName(),
             QString("Browse for the local directory"));
  }

  // A fingerprint in a box is set in the fixed-width font, on a line that is
  // never broken however narrow the box; the text reads as written.
  void fingerprintsAreFixedWidthAndUnbroken() {
    const QString fingerprint = "SHA256:3JpNW5V0ZgkS8aV+0dUo6Dgk3ik4mXJ0pYzEtwq1e2c/x+y/z";
    const ui::BoxRequest request{
        "Host Key Changed",
        "The host key of [sftp.example]:22 <a> & more has changed.\n\nPresented: ssh-ed25519 "
        "key " +
            fingerprint,
        nullptr,
        ui::BoxIcon::Warning,
        ui::BoxButtons::OkCancel,
        "Compare it with " + fingerprint + " before you go on.",
        {},
        true};
    std::unique_ptr<QMessageBox> box = ui::makeMessageBox(request);
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
      auto* label = box->findChild<QLabel*>(name);
      QVERIFY2(label, name);
      QTextDocument doc;
      doc.setDefaultFont(label->font());
      doc.setHtml(label->text());
      doc.setTextWidth(60);  // narrower than the fingerprint itself
      QTextCursor found = doc.find(fingerprint);
      QVERIFY2(!found.isNull(), qPrintable(label->text()));
      const QTextBlock block = found.block();
      const int start = found.selectionStart() - block.position();
      const int end = found.selectionEnd() - 1 - block.position();
      QVERIFY(block.layout() != nullptr);
      QCOMPARE(block.layout()->lineForTextPosition(end).lineNumber(),
               block.layout()->lineForTextPosition(start).lineNumber());
      QTextCursor inside(&doc);
      inside.setPosition(found.selectionStart() + 1);
      QVERIFY2(inside.charFormat().fontFamilies().toStringList().contains(fixed),
               qPrintable(label->text()));
    }
    auto* main = box->findChild<QLabel*>("qt_msgbox_label");
    QCOMPARE(main->textFormat(), Qt::RichText);
    QTextDocument doc;
    doc.setHtml(main->text());
    // The text itself reads as it was written: nothing taken as markup.
    QVERIFY2(doc.toPlainText().contains("[sftp.example]:22 <a> & more has changed."),
             qPrintable(doc.toPlainText()));

    // A box without a fingerprint stays plain text.
    std::unique_ptr<QMessageBox> plain = ui::makeMessageBox({"Error",
                                                             "Unable to connect <a>",
                                                             nullptr,
                                                             ui::BoxIcon::Error,
                                                             ui::BoxButtons::Ok,
                                                             {},
                                                             {},
                                                             false});
    QCOMPARE(plain->findChild<QLabel*>("qt_msgbox_label")->textFormat(), Qt::PlainText);
  }

  // Which outcomes of a test are the user's choice about a host key, told
  // as information, and which stay failures.
  void hostKeyChoiceOrFailure() {
    using core::HostKeyDecision;
    const core::HostKeyQuestion first{"sftp.example", 2222, "ssh-ed25519", "SHA256:newKEY", "", ""};
    core::HostKeyQuestion changed = first;
    changed.recordedKeyType = "ssh-ed25519";
    changed.recordedFingerprint = "SHA256:oldKEY";
    struct Case {
      const char* name;
      ui::HostKeyChoice choice;
      bool failed;
      const char* title;  // "": the outcome is shown as it is
    };
    const Case cases[] = {
        {"first key refused",
         {first, HostKeyDecision::Refuse, false},
         true,
         "Host Key Not Trusted"},
        {"changed key kept",
         {changed, HostKeyDecision::Refuse, false},
         true,
         "Host Key Not Trusted"},
        {"changed key trusted is kept",
         {changed, HostKeyDecision::Trust, false},
         true,
         "Host Key Not Trusted"},
        {"changed key replaced",
         {changed, HostKeyDecision::Replace, true},
         true,
         "Host Key Recorded"},
        {"replacing failed", {changed, HostKeyDecision::Replace, false}, true, ""},
        {"first key trusted, login failed", {first, HostKeyDecision::Trust, true}, true, ""},
        {"first key recorded by Replace, login failed",
         {first, HostKeyDecision::Replace, true},
         true,
         ""},
        {"connected", {first, HostKeyDecision::Trust, true}, false, ""},
    };
    for (const Case& c : cases) {
      const core::ConnectionOutcome outcome =
          c.failed ? core::ConnectionOutcome{"Error", "Unable to connect",
                                             core::ConnectionOutcome::Icon::Error}
                   : core::ConnectionOutcome{"Connected", "Remote connection successful",
                                             core::ConnectionOutcome::Icon::Information};
      const std::optional<ui::BoxRequest> box = ui::hostKeyChoiceBox(outcome, c.choice);
      QVERIFY2(box.has_value() == (*c.title != '\0'), c.name);
      if (!box) continue;
      QCOMPARE(box->title, QString(c.title));
      QCOMPARE(box->icon, ui::BoxIcon::Information);
      QCOMPARE(box->owner, nullptr);
      QVERIFY2(box->text.startsWith("The ") && box->text.contains("[sftp.example:2222]"),
               qPrintable(box->text));
      QVERIFY2(box->text.endsWith("\n\nssh-ed25519 key SHA256:newKEY"), qPrintable(box->text));
    }
  }

  // The questions of the connection test about a key the known-host file
  // does not vouch for, asked on the GUI thread while the worker waits.
  void hostKeyQuestions_data() {
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<int>("decision");
    const int trust = static_cast<int>(core::HostKeyDecision::Trust);
    const int refuse = static_cast<int>(core::HostKeyDecision::Refuse);
    const int replace = static_cast<int>(core::HostKeyDecision::Replace);
    const QString unknown = "Unknown Host Key", changed = "Host Key Changed",
                  confirm = "Replace Host Key";
    QTest::newRow("first key: Yes")
        << false << QList<int>{ui::kResultOk} << QStringList{unknown} << trust;
    QTest::newRow("first key: No")
        << false << QList<int>{ui::kResultCancel} << QStringList{unknown} << refuse;
    QTest::newRow("changed key: not replaced")
        << true << QList<int>{ui::kResultCancel} << QStringList{changed} << refuse;
    QTest::newRow("changed key: replace, then No")
        << true << QList<int>{ui::kResultOk, ui::kResultCancel} << QStringList{changed, confirm}
        << refuse;
    QTest::newRow("changed key: replace, then Yes")
        << true << QList<int>{ui::kResultOk, ui::kResultOk} << QStringList{changed, confirm}
        << replace;
  }

  void hostKeyQuestions() {
    QFETCH(bool, changed);
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, titles);
    QFETCH(int, decision);
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    core::HostKeyQuestion question{"sftp.example",
                                   2222,
                                   "ecdsa-sha2-nistp256",
                                   "SHA256:newKEY",
                                   changed ? "ssh-ed25519" : "",
                                   changed ? "SHA256:oldKEY" : ""};
    std::optional<core::HostKeyDecision> answer;
    d->setConnectionTest([&](const ui::ConnectionRequest& r) {
      answer = r.options.hostKeyDecision(question);
      return core::ConnectionOutcome{"Error", "Unable to connect to [sftp.example:2222]: refused",
                                     core::ConnectionOutcome::Icon::Error};
    });
    std::vector<ui::BoxRequest> asked;
    bool allOnGuiThread = true;
    ui::BoxHandler previous = ui::setBoxHandler([&](const ui::BoxRequest& b) {
      asked.push_back(b);
      allOnGuiThread = allOnGuiThread && QThread::currentThread() == qApp->thread();
      if (asked.size() > static_cast<std::size_t>(answers.size())) return ui::kResultOk;
      return answers[static_cast<qsizetype>(asked.size() - 1)];
    });
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
    ui::setBoxHandler(std::move(previous));

    QVERIFY(answer.has_value());
    QCOMPARE(static_cast<int>(*answer), decision);
    QVERIFY(allOnGuiThread);
    // The questions, then the test's own result box.
    QCOMPARE(asked.size(), static_cast<std::size_t>(titles.size() + 1));
    for (qsizetype i = 0; i < titles.size(); ++i) {
      const ui::BoxRequest& b = asked[static_cast<std::size_t>(i)];
      QCOMPARE(b.title, titles[i]);
      QVERIFY2(b.text.contains("[sftp.example]:2222"), qPrintable(b.text));
      QVERIFY2(b.text.contains("ecdsa-sha2-nistp256 key SHA256:newKEY") ||
                   b.text.contains("ecdsa-sha2-nistp256 key:\n\nSHA256:newKEY"),
               qPrintable(b.text));
    }
    const ui::BoxRequest& first = asked[0];
    if (changed) {
      QVERIFY(first.text.contains("Recorded: ssh-ed25519 key SHA256:oldKEY"));
      QVERIFY(first.informative.contains("attack"));
      QCOMPARE(first.icon, ui::BoxIcon::Warning);
      QCOMPARE(first.acceptText, QString("Replace Recorded Key..."));
      QVERIFY(first.cancelDefault);  // Enter keeps the recorded key
      if (titles.size() > 1) {
        QCOMPARE(asked[1].buttons, ui::BoxButtons::YesNo);
        QVERIFY(asked[1].cancelDefault);
      }
    } else {
      QCOMPARE(first.icon, ui::BoxIcon::Question);
      QCOMPARE(first.buttons, ui::BoxButtons::YesNo);
    }
    // A refusal is the user's choice, told as such; anything else that ends
    // in a failure (the fake replaces nothing) is the failure.
    QCOMPARE(asked.back().title, QString(decision == static_cast<int>(core::HostKeyDecision::Refuse)
                                             ? "Host Key Not Trusted"
                                             : "Error"));
    QCOMPARE(asked.back().owner, nullptr);
  }

  // Test works on a worker thread: the dialog shows that it is testing, and
  // Cancel gives the dialog back at once. The abandoned worker's host-key
  // question is refused unasked, and its outcome is dropped.
  void cancelAbandonsTheTest() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    type(*d, "serverLE", "sftp.example");
    child<QSpinBox>(*d, "portNE")->setValue(2222);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto answer = std::make_shared<std::optional<core::HostKeyDecision>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    d->setConnectionTest([released, answer, done](const ui::ConnectionRequest& r) {
      released.wait();
      *answer =
          r.options.hostKeyDecision({"sftp.example", 2222, "ssh-ed25519", "SHA256:k", "", ""});
      done->store(true);
      return core::ConnectionOutcome{"Connected", "Remote connection successful",
                                     core::ConnectionOutcome::Icon::Information};
    });
    ui::ScriptedBoxes boxes;
    QString label;
    bool testDisabled = false;
    QPushButton* test = child<QPushButton>(*d, "testPB");
    ui_test::onModal<QProgressDialog>([&](QProgressDialog& p) {
      label = p.labelText();
      testDisabled = !test->isEnabled();
      QCOMPARE(p.objectName(), QString("testProgress"));
      // The window still answers while the test is going.
      QTest::qWait(50);
      QVERIFY(p.isVisible());
      p.cancel();
    });
    QTest::mouseClick(test, Qt::LeftButton);
    QCOMPARE(label, QString("Testing the connection to [sftp.example:2222]..."));
    QVERIFY(testDisabled);
    QVERIFY(test->isEnabled());
    QVERIFY(boxes.boxes().empty());

    release->set_value();
    QTRY_VERIFY(done->load());
    QTest::qWait(50);
    QVERIFY(answer->has_value());
    QCOMPARE(**answer, core::HostKeyDecision::Refuse);
    QVERIFY(boxes.boxes().empty());
    QVERIFY(storedKeys().empty());
  }

  // The whole path against a real server whose key changed: refused, and
  // replaced only after both confirmations; the next Test connects.
  void changedKeyOfARealServer() {
    qbx::test::TestSshd server;
    std::string why;
    if (!server.start(why)) {
      if (qbx::test::inCi()) QFAIL(qPrintable("test sshd: " + QString::fromStdString(why)));
      QSKIP(qPrintable("test sshd unavailable: " + QString::fromStdString(why)));
    }
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    type(*d, "serverLE", QString::fromStdString(server.host()));
    child<QSpinBox>(*d, "portNE")->setValue(server.port());
    type(*d, "loginLE", QString::fromStdString(server.user()));
    type(*d, "passwordLE", QString::fromStdString(server.password()));
    type(*d, "remoteDirLE", ".");
    ui::ScriptedBoxes boxes;
    // No to the first key: the user's choice is told as such, not as a
    // failure, and nothing is recorded.
    boxes.answerNext(ui::kResultCancel);
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    const ui::BoxRequest& notTrusted = boxes.boxes()[1];
    QCOMPARE(notTrusted.title, QString("Host Key Not Trusted"));
    QCOMPARE(notTrusted.icon, ui::BoxIcon::Information);
    QVERIFY2(notTrusted.text.startsWith(QString("The host key of [127.0.0.1:%1] is not trusted; "
                                                "nothing recorded.\n\nssh-ed25519 key SHA256:")
                                            .arg(server.port())),
             qPrintable(notTrusted.text));
    const std::string knownHosts =
        core::knownHostsPath(fs::path(configPath_).parent_path().string());
    QVERIFY(!fs::exists(knownHosts) || fs::file_size(knownHosts) == 0);
    boxes.clear();
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);  // Yes to the first key
    QCOMPARE(boxes.boxes().back().title, QString("Connected"));
    QVERIFY(server.restartWithNewHostKey(why));
    const QString head = QString("Unable to connect to [127.0.0.1:%1]: ").arg(server.port());

    struct Step {
      const char* name;
      QList<int> answers;
      QStringList titles;
      const char* resultPart;
    };
    const Step steps[] = {
        {"not replaced",
         {ui::kResultCancel},
         {"Host Key Changed", "Host Key Not Trusted"},
         "is not trusted; nothing recorded."},
        {"second thoughts",
         {ui::kResultOk, ui::kResultCancel},
         {"Host Key Changed", "Replace Host Key", "Host Key Not Trusted"},
         "is not trusted; nothing recorded."},
        {"replaced",
         {ui::kResultOk, ui::kResultOk},
         {"Host Key Changed", "Replace Host Key", "Host Key Recorded"},
         "is recorded; Test again to connect."},
        {"next test", {}, {"Connected"}, "Remote connection successful"},
    };
    for (const Step& step : steps) {
      boxes.clear();
      for (int a : step.answers) boxes.answerNext(a);
      QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
      QStringList titles;
      for (const ui::BoxRequest& b : boxes.boxes()) titles << b.title;
      QCOMPARE(titles, step.titles);
      const QString result = boxes.boxes().back().text;
      QVERIFY2(result.contains(QString::fromLatin1(step.resultPart)), qPrintable(result));
      // What the user chose is information, not a failure to connect.
      QCOMPARE(boxes.boxes().back().icon, ui::BoxIcon::Information);
      QVERIFY2(!result.startsWith(head), qPrintable(result));
    }
  }

  // With QBX_SCREENSHOT_DIR set, saves the changed-key question to
  // host-key-changed.png there.
  void hostKeyScreenshot() {
    const QString out = qEnvironmentVariable("QBX_SCREENSHOT_DIR");
    if (out.isEmpty()) QSKIP("QBX_SCREENSHOT_DIR not set");
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    type(*d, "serverLE", "sftp.example.com");
    d->setConnectionTest([](const ui::ConnectionRequest& r) {
      r.options.hostKeyDecision({"sftp.example.com", 22, "ssh-ed25519",
                                 "SHA256:3JpNW5V0ZgkS8aV+0dUo6Dgk3ik4mXJ0pYzEtwq1e2c",
                                 "ssh-ed25519",
                                 "SHA256:noVI8LjTQ+HJI+TbrOOI4tH/yDqcvlUlyBYtx2s4AY8"});
      return core::ConnectionOutcome{"Error", "refused", core::ConnectionOutcome::Icon::Error};
    });
    bool saved = false;
    ui::BoxHandler previous = ui::setBoxHandler([&](const ui::BoxRequest& b) {
      if (b.title != "Host Key Changed") return ui::kResultCancel;
      std::unique_ptr<QMessageBox> box = ui::makeMessageBox(b);
      box->show();
      QTest::qWait(200);
      saved = box->grab().save(out + "/host-key-changed.png");
      return ui::kResultCancel;
    });
    d->show();
    QTest::mouseClick(child<QPushButton>(*d, "testPB"), Qt::LeftButton);
    ui::setBoxHandler(std::move(previous));
    QVERIFY(saved);
  }

  void resultsOfCancelEscapeAndCloseBox() {
    core::Transfer tr = newRecord();
    {
      auto d = makeEditor(tr);
      d->show();
      QTest::mouseClick(child<QPushButton>(*d, "cancelPB"), Qt::LeftButton);
      QCOMPARE(d->result(), 2);
    }
    {
      auto d = makeEditor(tr);
      d->show();
      QTest::keyClick(d.get(), Qt::Key_Escape);
      QCOMPARE(d->result(), 2);
      QVERIFY(!d->isVisible());
    }
    {
      auto d = makeEditor(tr);
      d->show();
      d->close();
      QCOMPARE(d->result(), 0);
    }
    QVERIFY(storedKeys().empty());
    QCOMPARE(tr.Name, std::string("New FTP Transfer"));
  }

  void enterPressesOkOnlyWhileEnabled() {
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QTest::keyClick(child<QLineEdit>(*d, "nameLE"), Qt::Key_Return);
    QVERIFY(d->isVisible());
    QVERIFY(storedKeys().empty());
    fillValid(*d);
    QTest::keyClick(child<QLineEdit>(*d, "nameLE"), Qt::Key_Return);
    QCOMPARE(d->result(), 1);
    QCOMPARE(storedKeys(), std::vector<std::string>{tr.TrID});
  }

  // With QBX_SCREENSHOT_DIR set (run under a real display), saves the New
  // dialog as it opens to transfer-editor.png there.
  void screenshot() {
    const QString out = qEnvironmentVariable("QBX_SCREENSHOT_DIR");
    if (out.isEmpty()) QSKIP("QBX_SCREENSHOT_DIR not set");
    core::Transfer tr = newRecord();
    auto d = makeEditor(tr);
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QVERIFY(d->grab().save(out + "/transfer-editor.png"));
  }
};

QTEST_MAIN(TransferEditorTest)
#include "transfer_editor_test.moc"
