// SPDX-License-Identifier: MIT
#include "ui/transfer_editor.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/field_checks.h"
#include "setup/transfer.h"
#include "ui/app_shell.h"
#include "ui/dialog_parts.h"
#include "ui/host_key_questions.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

namespace ui {

namespace {

constexpr int kColumns = 10;
constexpr int kGap = 20;

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}
std::string str(const QString& s) {
  return s.toStdString();
}

// Re-enables a button on every way out of a handler.
class DisabledWhile {
 public:
  DisabledWhile(QPushButton* button, std::function<void()> restore) : restore_(std::move(restore)) {
    button->setEnabled(false);
  }
  ~DisabledWhile() { restore_(); }
  DisabledWhile(const DisabledWhile&) = delete;
  DisabledWhile& operator=(const DisabledWhile&) = delete;

 private:
  std::function<void()> restore_;
};

core::ConnectionOutcome runTryConnection(const ConnectionRequest& r) {
  return core::tryConnection(r.server, r.login, r.password, r.remoteDir, r.port, r.options,
                             r.keyFile);
}

}  // namespace

TransferEditor::TransferEditor(QWidget* owner, core::Transfer& record, bool editMode,
                               std::string configPath)
    : QDialog(owner),
      record_(record),
      configPath_(std::move(configPath)),
      owner_(owner),
      connectionTest_(&runTryConnection) {
  setObjectName(QStringLiteral("transferEditor"));
  setWindowTitle(editMode ? tr("Edit Transfer") : tr("New Transfer"));
  setSizeGripEnabled(true);
  buildForm();
  keepMinimumSize(*this, QSize(830, 460));
  load();
  validate();

  QFont bold = messageLB_->font();
  bold.setBold(true);
  messageLB_->setFont(bold);
}

TransferEditor::~TransferEditor() = default;

void TransferEditor::buildForm() {
  auto* formPanel = new QWidget(this);
  auto* grid = new QGridLayout(formPanel);
  grid->setContentsMargins(0, 0, 0, 0);
  for (int c = 0; c < kColumns; ++c) grid->setColumnStretch(c, 1);

  int row = 0;
  auto caption = [&](const QString& text) {
    auto* label = new QLabel(text, formPanel);
    grid->addWidget(label, row, 0, 1, 2);
    return label;
  };
  auto hGap = [&](int column, int span) {
    grid->addItem(new QSpacerItem(kGap, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), row, column,
                  1, span);
  };
  auto vGap = [&] {
    grid->addItem(new QSpacerItem(0, kGap, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0, 1,
                  kColumns);
  };
  auto lineEdit = [&](const char* name, int span) {
    auto* edit = new QLineEdit(formPanel);
    edit->setObjectName(QString::fromLatin1(name));
    grid->addWidget(edit, row, 2, 1, span);
    return edit;
  };
  auto fullLine = [&](QWidget* w) { grid->addWidget(w, row, 0, 1, kColumns); };

  // 1-3: name, server, port.
  QLabel* nameCaption = caption(tr("Transfer name :"));
  nameLE_ = lineEdit("nameLE", 6);
  hGap(8, 2);
  ++row;
  QLabel* serverCaption = caption(tr("Server address :"));
  serverLE_ = lineEdit("serverLE", 6);
  hGap(8, 2);
  ++row;
  QLabel* portCaption = caption(tr("Server port :"));
  portNE_ = new QSpinBox(formPanel);
  portNE_->setObjectName(QStringLiteral("portNE"));
  // The widget takes any whole number so that the range check, not the
  // widget, decides and reports what is out of range.
  portNE_->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  portNE_->setSuffix(tr(" port"));
  grid->addWidget(portNE_, row, 2, 1, 2);
  hGap(4, 6);
  ++row;
  vGap();
  ++row;

  // 5-6: login and password.
  QLabel* loginCaption = caption(tr("Login name :"));
  loginLE_ = lineEdit("loginLE", 4);
  hGap(6, 4);
  ++row;
  QLabel* passwordCaption = caption(tr("Password :"));
  passwordLE_ = lineEdit("passwordLE", 4);
  passwordLE_->setEchoMode(QLineEdit::Password);
  hGap(6, 4);
  ++row;
  vGap();
  ++row;

  // 8: direction.
  auto* directionGB = new QGroupBox(tr("Transfer Direction"), formPanel);
  directionGB->setObjectName(QStringLiteral("directionGB"));
  auto* directionBox = new QHBoxLayout(directionGB);
  auto* localToRemote = new QRadioButton(tr("Local to remote"), directionGB);
  localToRemote->setObjectName(QStringLiteral("LocalToRemote"));
  auto* remoteToLocal = new QRadioButton(tr("Remote to local"), directionGB);
  remoteToLocal->setObjectName(QStringLiteral("RemoteToLocal"));
  directionBox->addWidget(localToRemote);
  directionBox->addWidget(remoteToLocal);
  directionBox->addStretch();
  directionGroup_ = new QButtonGroup(this);
  directionGroup_->addButton(localToRemote, 0);
  directionGroup_->addButton(remoteToLocal, 1);
  fullLine(directionGB);
  ++row;

  // 9-10: folders, with the browse and test buttons.
  QLabel* localCaption = caption(tr("Local directory :"));
  localDirLE_ = lineEdit("localDirLE", 7);
  browsePB_ = new QPushButton(QStringLiteral("..."), formPanel);
  browsePB_->setObjectName(QStringLiteral("browsePB"));
  grid->addWidget(browsePB_, row, 9, 1, 1);
  ++row;
  QLabel* remoteCaption = caption(tr("Remote directory :"));
  remoteDirLE_ = lineEdit("remoteDirLE", 7);
  testPB_ = new QPushButton(tr("Test"), formPanel);
  testPB_->setObjectName(QStringLiteral("testPB"));
  grid->addWidget(testPB_, row, 9, 1, 1);
  ++row;
  vGap();
  ++row;

  // 12-16: message, error line, hints.
  caption(tr("Message :"));
  messageLB_ = new QLabel(formPanel);
  messageLB_->setObjectName(QStringLiteral("messageLB"));
  grid->addWidget(messageLB_, row, 2, 1, 8);
  ++row;
  ep_ = newErrorLine(formPanel);
  fullLine(ep_);
  ++row;
  for (const QString& hint :
       {tr("Destination directory should be write enabled. Login name and password are case "
           "sensitive."),
        tr("Use single dot if remote directory is simply a current directory."),
        tr("Only works with files in single directory. Can not transfer subdirectories.")}) {
    fullLine(new QLabel(hint, formPanel));
    ++row;
  }
  // Uploads go under a temporary name renamed into place unless this is set,
  // for servers that refuse renames.
  writeInPlaceCB_ =
      new QCheckBox(tr("Write in place (uploads under their own name, for servers that refuse "
                       "renames)"),
                    formPanel);
  writeInPlaceCB_->setObjectName(QStringLiteral("writeInPlaceCB"));
  fullLine(writeInPlaceCB_);
  ++row;
  // A private key file to log in with, for runs that have no SSH agent (the
  // password field then holds its passphrase).
  QLabel* keyFileCaption = caption(tr("Key file :"));
  keyFileLE_ = lineEdit("keyFileLE", 7);
  keyFileLE_->setToolTip(
      tr("A private key file (OpenSSH format: Ed25519, ECDSA or RSA) to log in with. The password "
         "field then holds the key's passphrase, and may be empty."));
  keyFileBrowsePB_ = new QPushButton(QStringLiteral("..."), formPanel);
  keyFileBrowsePB_->setObjectName(QStringLiteral("keyFileBrowsePB"));
  keyFileBrowsePB_->setAccessibleName(tr("Browse for the key file"));
  grid->addWidget(keyFileBrowsePB_, row, 9, 1, 1);
  ++row;
  grid->setRowStretch(row, 1);

  const OkCancel okCancel = stackFormOverOkCancel(*this, formPanel);
  acceptPB_ = okCancel.accept;
  cancelPB_ = okCancel.cancel;

  // The checks in form order: the first failing one is the one reported.
  auto mandatory = [](QLineEdit* edit) {
    return [edit] { return core::Mandatory(str(edit->text())); };
  };
  checks_ = {
      {nameCaption, mandatory(nameLE_)},
      {serverCaption, mandatory(serverLE_)},
      {portCaption,
       [this] {
         // Text that is no number at all (the digits deleted) is out of range
         // as well; the widget would otherwise keep its last number.
         if (!portNE_->hasAcceptableInput()) return core::Status::error(core::kOutOfRange);
         return core::PortInRange(portNE_->value());
       }},
      {loginCaption, mandatory(loginLE_)},
      // With a key file the password is the key's passphrase, which may be empty.
      {passwordCaption,
       [this] {
         if (!keyFileLE_->text().isEmpty()) return core::Status::ok();
         return core::Mandatory(str(passwordLE_->text()));
       }},
      {localCaption, [this] { return core::MandatoryDir(str(localDirLE_->text())); }},
      {remoteCaption, mandatory(remoteDirLE_)},
      {keyFileCaption, [this] { return core::KeyFileCheck(str(keyFileLE_->text())); }},
  };

  // A screen reader names each field by its caption.
  const std::pair<QLabel*, QWidget*> captioned[] = {
      {nameCaption, nameLE_},        {serverCaption, serverLE_},     {portCaption, portNE_},
      {loginCaption, loginLE_},      {passwordCaption, passwordLE_}, {localCaption, localDirLE_},
      {remoteCaption, remoteDirLE_}, {keyFileCaption, keyFileLE_}};
  for (const auto& [label, field] : captioned) nameByCaption(*label, *field);
  browsePB_->setAccessibleName(tr("Browse for the local directory"));

  for (QLineEdit* edit :
       {nameLE_, serverLE_, loginLE_, passwordLE_, localDirLE_, remoteDirLE_, keyFileLE_}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { validate(); });
  }
  // The editor's own line edit also reports text that is no number yet,
  // which the spin box's signals pass over.
  connect(portNE_->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, [this] { validate(); });
  connect(directionGroup_, &QButtonGroup::idToggled, this, [this] { validate(); });
  connect(browsePB_, &QPushButton::clicked, this, &TransferEditor::browse);
  connect(keyFileBrowsePB_, &QPushButton::clicked, this, &TransferEditor::browseKeyFile);
  connect(testPB_, &QPushButton::clicked, this, &TransferEditor::testConnection);
  connect(acceptPB_, &QPushButton::clicked, this, &TransferEditor::accept);
  connect(cancelPB_, &QPushButton::clicked, this, [this] { done(kResultCancel); });
}

void TransferEditor::load() {
  nameLE_->setText(qs(record_.Name));
  serverLE_->setText(qs(record_.Server));
  portNE_->setValue(record_.Port);
  loginLE_->setText(qs(record_.LoginName));
  passwordLE_->setText(qs(record_.Password));
  if (QAbstractButton* button = directionGroup_->button(record_.Direction)) {
    button->setChecked(true);
  }
  localDirLE_->setText(qs(record_.LocalDir));
  remoteDirLE_->setText(qs(record_.RemoteDir));
  writeInPlaceCB_->setChecked(record_.WriteInPlace);
  keyFileLE_->setText(qs(record_.KeyFile));
}

bool TransferEditor::validate() {
  QString error;
  for (const Check& check : checks_) {
    core::Status st = check.run();
    if (st.isOk()) continue;
    QString caption = check.caption->text();
    if (!caption.endsWith(QLatin1Char(':'))) caption += QLatin1Char(':');
    error = caption + QLatin1Char(' ') + qs(st.message());
    break;
  }
  showErrorLine(*ep_, error);
  acceptPB_->setEnabled(error.isEmpty());
  return error.isEmpty();
}

QString TransferEditor::errorText() const {
  return ep_->text();
}

bool TransferEditor::submit() {
  if (!validate()) return false;
  record_.Name = str(nameLE_->text());
  record_.Server = str(serverLE_->text());
  record_.Port = portNE_->value();
  record_.LoginName = str(loginLE_->text());
  record_.Password = str(passwordLE_->text());
  // A record whose direction is neither choice keeps it until one is picked.
  if (int checked = directionGroup_->checkedId(); checked != -1) record_.Direction = checked;
  record_.LocalDir = str(localDirLE_->text());
  record_.RemoteDir = str(remoteDirLE_->text());
  record_.WriteInPlace = writeInPlaceCB_->isChecked();
  record_.KeyFile = str(keyFileLE_->text());
  return true;
}

void TransferEditor::keyPressEvent(QKeyEvent* event) {
  if (escapePressesCancel(*event, *cancelPB_)) return;
  QDialog::keyPressEvent(event);
}

void TransferEditor::browse() {
  QString folder = pickFolder(FolderRequest{tr("Select folder for local files"), QString(), this});
  if (!folder.isEmpty()) localDirLE_->setText(QDir::toNativeSeparators(folder));
}

// Starts in the folder of the key file named, else in the user's ".ssh"
// folder, where ssh-keygen puts keys.
void TransferEditor::browseKeyFile() {
  QString start = QFileInfo(keyFileLE_->text()).absolutePath();
  if (keyFileLE_->text().isEmpty() || !QDir(start).exists()) {
    start = QDir::home().filePath(QStringLiteral(".ssh"));
    if (!QDir(start).exists()) start = QDir::homePath();
  }
  QString file = pickFile(FolderRequest{tr("Select private key file"), start, this});
  if (!file.isEmpty()) keyFileLE_->setText(QDir::toNativeSeparators(file));
}

// What the Test button's worker shares with the GUI thread. The worker posts
// to `receiver` (the "testing" box) while it is set; the GUI thread clears it
// when it stops waiting, so nothing arrives after the test was abandoned.
struct TestRun {
  std::mutex mutex;
  std::condition_variable answered;
  QWidget* receiver = nullptr;                  // guarded by mutex
  std::optional<core::HostKeyDecision> answer;  // guarded by mutex
  std::optional<HostKeyChoice> choice;          // guarded by mutex: the user's last answer

  // Runs `fn` on the GUI thread unless the test was abandoned.
  template <class Fn>
  void post(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (receiver != nullptr) {
      QMetaObject::invokeMethod(receiver, std::forward<Fn>(fn), Qt::QueuedConnection);
    }
  }

  void abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      receiver = nullptr;
    }
    answered.notify_all();
  }

  bool abandoned() {
    std::lock_guard<std::mutex> lock(mutex);
    return receiver == nullptr;
  }
};

namespace {

// The worker's host-key hook: the question goes to the GUI thread, the worker
// waits for the answer; an abandoned test refuses.
core::HostKeyDecision askOnGuiThread(const std::shared_ptr<TestRun>& run,
                                     const core::HostKeyQuestion& question) {
  std::unique_lock<std::mutex> lock(run->mutex);
  if (run->receiver == nullptr) return core::HostKeyDecision::Refuse;
  run->answer.reset();
  QWidget* owner = run->receiver;
  QMetaObject::invokeMethod(
      owner,
      [run, question, owner] {
        if (run->abandoned()) return;
        const core::HostKeyDecision decision = askHostKey(question, owner);
        {
          std::lock_guard<std::mutex> answerLock(run->mutex);
          run->answer = decision;
          run->choice = HostKeyChoice{question, decision, false};
        }
        run->answered.notify_all();
      },
      Qt::QueuedConnection);
  run->answered.wait(lock, [&] { return run->answer.has_value() || run->receiver == nullptr; });
  return run->answer.value_or(core::HostKeyDecision::Refuse);
}

}  // namespace

void TransferEditor::testConnection() {
  // Focus comes back to Test, so that Space tests again and never presses
  // OK, where Qt moved it while Test was disabled.
  DisabledWhile busy(testPB_, [this] {
    testPB_->setEnabled(true);
    testPB_->setFocus(Qt::OtherFocusReason);
  });
  ConnectionRequest request;
  request.server = str(serverLE_->text());
  request.login = str(loginLE_->text());
  request.password = str(passwordLE_->text());
  request.remoteDir = str(remoteDirLE_->text());
  request.port = portNE_->value();
  request.keyFile = str(keyFileLE_->text());
  request.options.knownHostsPath = core::knownHostsPath(core::appDirOf(configPath_));

  QProgressDialog progress(this);
  progress.setObjectName(QStringLiteral("testProgress"));
  progress.setWindowTitle(tr("Test"));
  progress.setLabelText(
      tr("Testing the connection to [%1:%2]...").arg(qs(request.server)).arg(request.port));
  progress.setRange(0, 0);
  progress.setCancelButtonText(tr("Cancel"));
  progress.setAutoReset(false);
  progress.setAutoClose(false);
  keepMinimumSize(progress, QSize());

  auto run = std::make_shared<TestRun>();
  run->receiver = &progress;
  request.options.hostKeyDecision = [run](const core::HostKeyQuestion& q) {
    return askOnGuiThread(run, q);
  };
  std::optional<core::ConnectionOutcome> result;
  // The worker owns copies of everything it uses; it never touches the
  // dialog, and the GUI thread never waits for it.
  std::thread([run, test = connectionTest_, request, &result, &progress] {
    core::ConnectionOutcome outcome = test(request);
    run->post([&result, &progress, outcome = std::move(outcome)] {
      result = outcome;
      progress.accept();
    });
  }).detach();
  progress.exec();
  run->abandon();
  if (!result) return;  // cancelled: the worker's outcome, when it comes, is dropped

  const core::ConnectionOutcome& outcome = *result;
  std::optional<HostKeyChoice> choice;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    choice = run->choice;
  }
  if (choice) {
    choice->keyRecorded = core::holdsHostKey(request.options.knownHostsPath, choice->question);
    if (std::optional<BoxRequest> box = hostKeyChoiceBox(outcome, *choice)) {
      showMessageBox(*box);
      return;
    }
  }
  QString text = qs(outcome.text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  showMessageBox(nullptr, qs(outcome.title), text,
                 outcome.icon == core::ConnectionOutcome::Icon::Information ? BoxIcon::Information
                                                                            : BoxIcon::Error);
}

void TransferEditor::accept() {
  if (!submit()) {
    writeDiagnostic("validation failed");
    return;
  }
  if (record_.LocalDir == record_.RemoteDir) {
    showMessageBox(owner_, tr("Invalid Folders"),
                   tr("Input and output folders can not be the same."), BoxIcon::Error);
    return;
  }
  if (!core::LocalPath(record_.LocalDir)) {
    showMessageBox(owner_, tr("Network Files Not Recommended"),
                   tr("Local directory should not be on the network. Copy files to local disk."),
                   BoxIcon::Warning);
  }

  DisabledWhile busy(acceptPB_, [this] { validate(); });
  core::StoreFailure failure = core::StoreFailure::None;
  core::Status st = core::storeTransfer(configPath_, record_, &failure);
  switch (failure) {
    case core::StoreFailure::Open:
      ShowWarning();
    case core::StoreFailure::Protect:
      // Never store a password in the clear: the setup stays in the form.
      showMessageBox(owner_, tr("Error"),
                     tr("The password could not be protected: %1").arg(qs(st.message())),
                     BoxIcon::Error);
      return;
    case core::StoreFailure::Write:  // not reported: the reload shows what the store holds
    case core::StoreFailure::None:
      break;
  }
  done(kResultOk);
}

int RunNewTransDialog(AppWindow& owner, core::Transfer& newtrans, bool editMode, QString* error) {
  std::unique_ptr<TransferEditor> dialog;
  try {
    dialog = std::make_unique<TransferEditor>(&owner, newtrans, editMode, owner.configPath());
  } catch (const std::exception& e) {
    if (error) *error = QString::fromLocal8Bit(e.what());
    return -1;
  }
  return dialog->exec();
}

}  // namespace ui
