// SPDX-License-Identifier: MIT
#include "ui/message_box.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace ui {

namespace {

BoxHandler& boxHandler() {
  static BoxHandler handler;
  return handler;
}

FolderHandler& folderHandler() {
  static FolderHandler handler;
  return handler;
}

QMessageBox::Icon qtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Question:
      return QMessageBox::Question;
    case BoxIcon::Warning:
      return QMessageBox::Warning;
    case BoxIcon::Error:
      return QMessageBox::Critical;
    case BoxIcon::Information:
      break;
  }
  return QMessageBox::Information;
}

}  // namespace

std::unique_ptr<QMessageBox> makeMessageBox(const BoxRequest& request) {
  auto box = std::make_unique<QMessageBox>(qtIcon(request.icon), request.title, request.text,
                                           QMessageBox::NoButton, request.owner);
  QMessageBox::StandardButton yes = QMessageBox::Ok;
  QMessageBox::StandardButton no = QMessageBox::NoButton;
  if (request.buttons == BoxButtons::OkCancel) no = QMessageBox::Cancel;
  if (request.buttons == BoxButtons::YesNo) {
    yes = QMessageBox::Yes;
    no = QMessageBox::No;
  }
  QPushButton* accept = box->addButton(yes);
  if (!request.acceptText.isEmpty()) accept->setText(request.acceptText);
  box->setDefaultButton(yes);
  if (no != QMessageBox::NoButton) {
    QPushButton* refuse = box->addButton(no);
    box->setEscapeButton(refuse);
    if (request.cancelDefault) box->setDefaultButton(refuse);
  }
  if (!request.informative.isEmpty()) box->setInformativeText(request.informative);
  return box;
}

int showMessageBox(const BoxRequest& request) {
  if (boxHandler()) return boxHandler()(request);
  std::unique_ptr<QMessageBox> box = makeMessageBox(request);
  box->exec();
  const QMessageBox::StandardButton answer = box->standardButton(box->clickedButton());
  return answer == QMessageBox::Ok || answer == QMessageBox::Yes ? kResultOk : kResultCancel;
}

int showMessageBox(QWidget* owner, const QString& title, const QString& text, BoxIcon icon,
                   BoxButtons buttons) {
  return showMessageBox(BoxRequest{title, text, owner, icon, buttons, {}, {}, false});
}

QString pickFolder(const FolderRequest& request) {
  if (folderHandler()) return folderHandler()(request);
  return QFileDialog::getExistingDirectory(request.owner, request.caption, request.startDir);
}

QString pickFile(FolderRequest request) {
  request.file = true;
  if (folderHandler()) return folderHandler()(request);
  return QFileDialog::getOpenFileName(request.owner, request.caption, request.startDir);
}

BoxHandler setBoxHandler(BoxHandler handler) {
  return std::exchange(boxHandler(), std::move(handler));
}

FolderHandler setFolderHandler(FolderHandler handler) {
  return std::exchange(folderHandler(), std::move(handler));
}

ScriptedBoxes::ScriptedBoxes() {
  previousBoxes_ = setBoxHandler([this](const BoxRequest& request) {
    boxes_.push_back(request);
    if (answers_.empty()) return kResultOk;
    int result = answers_.front();
    answers_.pop_front();
    return result;
  });
  previousFolders_ = setFolderHandler([this](const FolderRequest& request) {
    pickers_.push_back(request);
    if (folders_.empty()) return QString();
    QString folder = folders_.front();
    folders_.pop_front();
    return folder;
  });
}

ScriptedBoxes::~ScriptedBoxes() {
  setBoxHandler(std::move(previousBoxes_));
  setFolderHandler(std::move(previousFolders_));
}

}  // namespace ui
