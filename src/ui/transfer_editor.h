// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "ssh/session.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace core {
struct Transfer;
}

namespace ui {

class AppWindow;

// The values the Test button hands to the connection test: what is typed in
// the form, whether or not the checks pass.
struct ConnectionRequest {
  std::string server;
  std::string login;
  std::string password;
  std::string remoteDir;
  int port = 0;
  std::string keyFile;  // empty: no key file; otherwise `password` is its passphrase
  core::ConnectOptions options;
};
// Called on a worker thread; `options.hostKeyDecision` asks the user on the
// GUI thread and blocks the worker meanwhile.
using ConnectionTest = std::function<core::ConnectionOutcome(const ConnectionRequest&)>;

struct TestRun;

// The modal form of one transfer setup. It edits `record` in place: the
// widgets are filled from it when the dialog is made, and the record is
// written only by OK's submit, which happens before the folder checks. So an
// OK refused by those checks leaves the submitted values in the record, also
// after a Cancel. Results: 1 after the record was handed to the store, 2
// after Cancel (or Escape), 0 after the close box.
//
// Widgets carry object names for tests: nameLE, serverLE, portNE, loginLE,
// passwordLE, directionGB (buttons LocalToRemote, RemoteToLocal), localDirLE,
// browsePB, remoteDirLE, testPB, writeInPlaceCB, keyFileLE, keyFileBrowsePB,
// messageLB, ep, acceptPB, cancelPB.
class TransferEditor : public QDialog {
  Q_OBJECT

 public:
  // `owner` is the main window: it owns the dialog and the folder boxes.
  // `configPath` is the data file the record is stored in; the known-host
  // file of the connection test lies beside it.
  TransferEditor(QWidget* owner, core::Transfer& record, bool editMode, std::string configPath);
  ~TransferEditor() override;

  // Replaces the connection test (core::tryConnection by default). Test runs
  // it on a worker thread while a modal "testing" box with Cancel (object
  // name "testProgress") is up; Cancel abandons the test: its worker ends on
  // its own, any host-key question it still asks is refused and its outcome
  // is dropped.
  void setConnectionTest(ConnectionTest test) { connectionTest_ = std::move(test); }

  // Runs every field check, shows the first failure in the error line and
  // enables OK exactly while all pass. Gives whether all pass.
  bool validate();

  // The error line's text: empty, or "caption message" of the first failing
  // field in form order.
  QString errorText() const;

  // The OK button: submit the form into the record, check the two folders,
  // store the record and close with 1. A refused step leaves the dialog open.
  void accept() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // One checked field: its caption (the label in front of it) and its check.
  struct Check {
    QLabel* caption;
    std::function<core::Status()> run;
  };

  void buildForm();
  void load();
  bool submit();

  void browse();
  void browseKeyFile();
  void testConnection();

  core::Transfer& record_;
  std::string configPath_;
  QWidget* owner_;
  ConnectionTest connectionTest_;
  std::vector<Check> checks_;

  QLineEdit* nameLE_ = nullptr;
  QLineEdit* serverLE_ = nullptr;
  QSpinBox* portNE_ = nullptr;
  QLineEdit* loginLE_ = nullptr;
  QLineEdit* passwordLE_ = nullptr;
  QButtonGroup* directionGroup_ = nullptr;
  QLineEdit* localDirLE_ = nullptr;
  QLineEdit* remoteDirLE_ = nullptr;
  QPushButton* browsePB_ = nullptr;
  QPushButton* testPB_ = nullptr;
  QCheckBox* writeInPlaceCB_ = nullptr;
  QLineEdit* keyFileLE_ = nullptr;
  QPushButton* keyFileBrowsePB_ = nullptr;
  QLabel* messageLB_ = nullptr;
  QLabel* ep_ = nullptr;
  QPushButton* acceptPB_ = nullptr;
  QPushButton* cancelPB_ = nullptr;
};

// Opens the editor modally over the main window for `newtrans` ("New
// Transfer" or, with `editMode`, "Edit Transfer") and gives its result: 1,
// 2 or 0 as above, or -1 with `error` set when the dialog could not be made.
int RunNewTransDialog(AppWindow& owner, core::Transfer& newtrans, bool editMode,
                      QString* error = nullptr);

}  // namespace ui
