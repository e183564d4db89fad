// SPDX-License-Identifier: MIT
#include "ui/dialog_parts.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

namespace {

// The error line while it reports a failing field.
constexpr const char* kErrorStyle =
    "QLabel { background-color: #fde2e1; color: #8a1010; border: 1px solid #e8a5a1; "
    "padding: 2px 4px; }";
// The same box drawn invisibly, so the text does not shift when it turns red.
constexpr const char* kQuietStyle = "QLabel { border: 1px solid transparent; padding: 2px 4px; }";

}  // namespace

OkCancel stackFormOverOkCancel(QDialog& dialog, QWidget* formPanel) {
  auto* buttonRow = new QWidget(&dialog);
  auto* buttons = new QHBoxLayout(buttonRow);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addStretch();
  OkCancel pair{};
  pair.accept = new QPushButton(QCoreApplication::translate("ui::Dialog", "OK"), buttonRow);
  pair.accept->setObjectName(QStringLiteral("acceptPB"));
  pair.accept->setDefault(true);
  pair.cancel = new QPushButton(QCoreApplication::translate("ui::Dialog", "Cancel"), buttonRow);
  pair.cancel->setObjectName(QStringLiteral("cancelPB"));
  buttons->addWidget(pair.accept);
  buttons->addWidget(pair.cancel);

  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(formPanel, 1);
  layout->addWidget(buttonRow);
  return pair;
}

QLabel* newErrorLine(QWidget* parent) {
  auto* line = new QLabel(parent);
  line->setObjectName(QStringLiteral("ep"));
  line->setStyleSheet(QString::fromLatin1(kQuietStyle));
  line->setMinimumHeight(line->fontMetrics().height() + 8);
  return line;
}

void showErrorLine(QLabel& line, const QString& error) {
  line.setText(error);
  line.setStyleSheet(QString::fromLatin1(error.isEmpty() ? kQuietStyle : kErrorStyle));
}

bool escapePressesCancel(const QKeyEvent& event, QPushButton& cancel) {
  if (event.key() != Qt::Key_Escape || event.modifiers() != Qt::NoModifier) return false;
  cancel.click();
  return true;
}

}  // namespace ui
