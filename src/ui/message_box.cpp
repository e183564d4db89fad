// SPDX-License-Identifier: MIT
#include "ui/message_box.h"

#include <QFileDialog>
#include <QMessageBox>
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

int showMessageBox(const BoxRequest& request) {
  if (boxHandler()) return boxHandler()(request);
  const bool withCancel = request.buttons == BoxButtons::OkCancel;
  QMessageBox box(qtIcon(request.icon), request.title, request.text,
                  withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                  request.owner);
  box.setDefaultButton(QMessageBox::Ok);
  if (withCancel) box.setEscapeButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Ok ? kResultOk : kResultCancel;
}

int showMessageBox(QWidget* owner, const QString& title, const QString& text, BoxIcon icon,
                   BoxButtons buttons) {
  return showMessageBox(BoxRequest{title, text, owner, icon, buttons});
}

QString pickFolder(const FolderRequest& request) {
  if (folderHandler()) return folderHandler()(request);
  return QFileDialog::getExistingDirectory(request.owner, request.caption, request.startDir);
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
