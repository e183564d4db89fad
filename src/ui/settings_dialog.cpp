// SPDX-License-Identifier: MIT
#include "ui/settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <exception>
#include <limits>
#include <memory>

#include "setup/config.h"
#include "setup/field_checks.h"
#include "ui/app_shell.h"
#include "ui/dialog_parts.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

namespace ui {

namespace {

// Lets the user edit the execution mode, repeat interval and auto-start held in the shared
// configuration. The constructor builds the controls, fills them from the configuration and checks
// the interval; each later change of the interval's text checks it again and switches the OK
// button. Nothing reaches the configuration until accept calls submit, which writes only after a
// passed check. The window's settings command runs the dialog and, after OK, stores the
// configuration in its file.
constexpr int kColumns = 10;
constexpr int kGap = 20;

}  // namespace

// load and validate use the controls, so buildForm comes first. validate is called explicitly
// because loading a value equal to the spin box's initial 0 changes no text and so sends no
// signal.
SettingsDialog::SettingsDialog(QWidget* owner, core::Config& config)
    : QDialog(owner), config_(config) {
  setObjectName(QStringLiteral("settingsDialog"));
  setWindowTitle(tr("Settings"));
  buildForm();
  keepMinimumSize(*this, QSize(750, 320));
  load();
  validate();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::buildForm() {
  auto* formPanel = new QWidget(this);
  auto* grid = new QGridLayout(formPanel);
  grid->setContentsMargins(0, 0, 0, 0);
  for (int c = 0; c < kColumns; ++c) grid->setColumnStretch(c, 1);

  int row = 0;
  // Captures `row` by reference and fills the current row with a spacer across all columns, so
  // each call must be followed by ++row, or the next control lands in the same cells.
  auto vGap = [&] {
    grid->addItem(new QSpacerItem(0, kGap, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0, 1,
                  kColumns);
  };

  grid->addWidget(new QLabel(formPanel), row, 0, 1, 2);
  versionLB_ = new QLabel(formPanel);
  versionLB_->setObjectName(QStringLiteral("versionLB"));
  grid->addWidget(versionLB_, row, 2, 1, 8);
  ++row;
  vGap();
  ++row;

  auto* execModeGB = new QGroupBox(tr("Transfers Execution Mode"), formPanel);
  execModeGB->setObjectName(QStringLiteral("execModeGB"));
  auto* modes = new QHBoxLayout(execModeGB);
  auto* singleRB = new QRadioButton(tr("Single - run transfers once and stop"), execModeGB);
  singleRB->setObjectName(QStringLiteral("SingleExecMode"));
  repeatRB_ = new QRadioButton(tr("Repeated - run repeatedly with interval"), execModeGB);
  repeatRB_->setObjectName(QStringLiteral("RepeatExecMode"));
  modes->addWidget(singleRB);
  modes->addWidget(repeatRB_);
  modes->addStretch();
  execModeGroup_ = new QButtonGroup(this);
  // The ids are the ExecMode values themselves: load finds the button by the stored number and
  // submit stores the checked id. Changing them would change the meaning of saved configurations.
  execModeGroup_->addButton(singleRB, 0);
  execModeGroup_->addButton(repeatRB_, 1);
  grid->addWidget(execModeGB, row, 0, 1, kColumns);
  ++row;

  auto* intervalCaption = new QLabel(tr("Interval :"), formPanel);
  grid->addWidget(intervalCaption, row, 0, 1, 2);
  intervalNE_ = new QSpinBox(formPanel);
  intervalNE_->setObjectName(QStringLiteral("intervalNE"));
  nameByCaption(*intervalCaption, *intervalNE_);
  // Any whole number is taken so that the range check decides and reports.
  intervalNE_->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  intervalNE_->setSuffix(tr(" min"));
  grid->addWidget(intervalNE_, row, 2, 1, 2);
  grid->addItem(new QSpacerItem(kGap, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), row, 4, 1, 6);
  ++row;
  vGap();
  ++row;

  autoStartCB_ = new QCheckBox(tr("Auto-run on program start"), formPanel);
  autoStartCB_->setObjectName(QStringLiteral("autoStartCB"));
  grid->addWidget(autoStartCB_, row, 0, 1, kColumns);
  ++row;

  ep_ = newErrorLine(formPanel);
  grid->addWidget(ep_, row, 0, 1, kColumns);
  ++row;
  // The empty row below the error line takes the spare height, so the controls stay together at
  // the top when the dialog grows.
  grid->setRowStretch(row, 1);

  const OkCancel okCancel = stackFormOverOkCancel(*this, formPanel);
  acceptPB_ = okCancel.accept;
  cancelPB_ = okCancel.cancel;

  // The interval is only asked for in repeated mode; its check runs all the same.
  connect(repeatRB_, &QRadioButton::toggled, intervalNE_, &QWidget::setEnabled);
  // The editor's own line edit also reports text that is no number yet,
  // which the spin box's signals pass over.
  connect(intervalNE_->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
          [this] { validate(); });
  connect(acceptPB_, &QPushButton::clicked, this, &SettingsDialog::accept);
  // Ends with kResultCancel, which is 2; QDialog's own reject would give 0.
  connect(cancelPB_, &QPushButton::clicked, this, [this] { done(kResultCancel); });
}

void SettingsDialog::load() {
  versionLB_->setText(QString::fromStdString(config_.Version));
  // A stored mode other than 0 or 1 has no button, so neither choice is checked.
  if (QAbstractButton* button = execModeGroup_->button(config_.ExecMode.load())) {
    button->setChecked(true);
  }
  // Set by hand because toggled is sent only on a change: in single mode the repeat button was
  // never checked, and the spin box would stay enabled.
  intervalNE_->setEnabled(repeatRB_->isChecked());
  intervalNE_->setValue(config_.Interval.load());
  autoStartCB_->setChecked(config_.AutoStart);
}

bool SettingsDialog::validate() {
  // The text is tested before the number, since value() can still hold the previous number while
  // the text is incomplete. An emptied field is therefore reported as out of range instead of
  // passing with the old interval.
  core::Status st = intervalNE_->hasAcceptableInput() ? core::IntervalInRange(intervalNE_->value())
                                                      : core::Status::error(core::kOutOfRange);
  const QString error = st.isOk() ? QString() : QString::fromStdString(st.message());
  showErrorLine(*ep_, error);
  // An ok status became the empty text above, so OK is enabled exactly when there is no message.
  acceptPB_->setEnabled(error.isEmpty());
  return error.isEmpty();
}

QString SettingsDialog::errorText() const {
  return ep_->text();
}

// Checks again before the first write, so a refused submit leaves the configuration wholly
// unchanged, whichever way it was called.
bool SettingsDialog::submit() {
  if (!validate()) return false;
  // A stored mode that is neither choice stays as it is until one is picked.
  if (int mode = execModeGroup_->checkedId(); mode != -1) config_.ExecMode.store(mode);
  // Stored in single mode too, so the interval is still there when the mode is switched to
  // repeated later.
  config_.Interval.store(intervalNE_->value());
  config_.AutoStart = autoStartCB_->isChecked();
  return true;
}

void SettingsDialog::keyPressEvent(QKeyEvent* event) {
  // Escape goes through the Cancel button and so gives kResultCancel; QDialog's default handling
  // would end the dialog with 0.
  if (escapePressesCancel(*event, *cancelPB_)) return;
  QDialog::keyPressEvent(event);
}

// Replaces QDialog's accept, so a failed check keeps the dialog open. Only a successful submit
// closes it, through done.
void SettingsDialog::accept() {
  if (!submit()) {
    writeDiagnostic("validation failed");
    return;
  }
  done(kResultOk);
}

// Returns the dialog's result, or -1 when building it threw; the exception's text then goes to
// `error` if the caller gave one. exec runs outside the try block, so an exception from there is
// not turned into -1.
int RunSettingsDialog(QWidget* owner, core::Config& config, QString* error) {
  std::unique_ptr<SettingsDialog> dialog;
  try {
    dialog = std::make_unique<SettingsDialog>(owner, config);
  } catch (const std::exception& e) {
    if (error) *error = QString::fromLocal8Bit(e.what());
    return -1;
  }
  return dialog->exec();
}

void AppWindow::settAction_Triggered() {
  // Cancel and a dialog that could not be built (-1) both end here with nothing stored. After OK,
  // submit has already changed the configuration in memory.
  if (RunSettingsDialog(this, config()) != kResultOk) return;
  bool openFailed = false;
  // A failed write is not reported: the values hold in memory and the next
  // successful save stores them.
  (void)core::storeConfig(configPath(), config(), &openFailed);
  // Only a store that could not be opened leads to the warning; openFailed separates that case
  // from other write failures.
  if (openFailed) ShowWarning();
}

}  // namespace ui
