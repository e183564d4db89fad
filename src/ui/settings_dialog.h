// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QString>

class QButtonGroup;
class QCheckBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace core {
struct Config;
}

namespace ui {

// The modal settings form over the one settings record. The widgets are
// filled from `config` when the dialog is made; OK writes the execution mode,
// the interval and the automatic start back into it, each as a whole value
// that a running run sees at its next read. Cancel and the close box leave it
// as it was. Results: 1 after OK, 2 after Cancel (or Escape), 0 after the
// close box. Storing the record is the Settings command's part.
//
// Object names for tests: versionLB, execModeGB (buttons SingleExecMode,
// RepeatExecMode), intervalNE, autoStartCB, ep, acceptPB, cancelPB.
class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  SettingsDialog(QWidget* owner, core::Config& config);
  ~SettingsDialog() override;

  // Checks the interval, shows the failure in the error line and enables OK
  // exactly while it passes. Gives whether it passes.
  bool validate();

  QString errorText() const;

  // The OK button: write the form into the settings and close with 1; while
  // the interval fails its check nothing is written and the dialog stays.
  void accept() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void buildForm();
  void load();
  bool submit();

  core::Config& config_;
  QLabel* versionLB_ = nullptr;
  QButtonGroup* execModeGroup_ = nullptr;
  QRadioButton* repeatRB_ = nullptr;
  QSpinBox* intervalNE_ = nullptr;
  QCheckBox* autoStartCB_ = nullptr;
  QLabel* ep_ = nullptr;
  QPushButton* acceptPB_ = nullptr;
  QPushButton* cancelPB_ = nullptr;
};

// Opens the settings form modally over `owner` and gives its result: 1, 2 or
// 0 as above, or -1 with `error` set when the dialog could not be made.
int RunSettingsDialog(QWidget* owner, core::Config& config, QString* error = nullptr);

}  // namespace ui
