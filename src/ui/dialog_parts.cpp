// SPDX-License-Identifier: MIT
#include "ui/dialog_parts.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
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

// A dialog's own minimum size overrides its layout's: QLayout then lets the
// controls be squeezed below their minimum sizes. This keeps the minimum at
// the larger of the two whenever the layout is asked to recompute, and
// whenever the dialog is shown, on another screen or in another font.
class MinimumSizeKeeper : public QObject {
 public:
  MinimumSizeKeeper(QDialog& dialog, QSize designed)
      : QObject(&dialog), dialog_(dialog), designed_(designed) {
    dialog.installEventFilter(this);
    update();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &dialog_) {
      switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Polish:
        case QEvent::Show:
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ScreenChangeInternal:
          update();
          break;
        default:
          break;
      }
    }
    return false;
  }

 private:
  void update() {
    // A dialog that places its controls itself (QProgressDialog) needs its
    // size hint.
    QLayout* layout = dialog_.layout();
    const QSize needed =
        designed_.expandedTo(layout != nullptr ? layout->totalMinimumSize() : dialog_.sizeHint());
    if (dialog_.minimumSize() != needed) dialog_.setMinimumSize(needed);
  }

  QDialog& dialog_;
  const QSize designed_;
};

}  // namespace

void nameByCaption(QLabel& caption, QWidget& field) {
  QString name = caption.text();
  while (name.endsWith(QLatin1Char(':')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
  field.setAccessibleName(name);
  caption.setBuddy(&field);
}

void keepMinimumSize(QDialog& dialog, QSize designed) {
  new MinimumSizeKeeper(dialog, designed);
}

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
