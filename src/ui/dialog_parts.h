// SPDX-License-Identifier: MIT
// Pieces the settings dialog and the transfer editor share, so both look and
// answer alike: the OK/Cancel row, the error line and the Escape key.
#pragma once

#include <QSize>
#include <QString>

class QDialog;
class QKeyEvent;
class QLabel;
class QPushButton;
class QWidget;

namespace ui {

// Both buttons belong to the dialog's button row.
struct OkCancel {
  QPushButton* accept;
  QPushButton* cancel;
};

// Lays out `dialog` as `formPanel` (taking the spare height) over a row with
// OK ("acceptPB", the default button) and Cancel ("cancelPB") at the right.
OkCancel stackFormOverOkCancel(QDialog& dialog, QWidget* formPanel);

// The line under a form that names the failing field ("ep"); it keeps its
// height while empty so the form does not jump.
QLabel* newErrorLine(QWidget* parent);
// An empty `error` clears the line.
void showErrorLine(QLabel& line, const QString& error);

// Gives `field` the caption's text (without its " :") as its accessible
// name and makes the caption its buddy.
void nameByCaption(QLabel& caption, QWidget& field);

// Keeps `dialog` at least `designed` and never smaller than its layout
// needs (its size hint, for a dialog without a layout): at a large font or
// screen scale the dialog grows with its contents instead of squeezing its
// controls. Call once the contents are built; it follows later changes of
// their size hints.
void keepMinimumSize(QDialog& dialog, QSize designed);

// Escape with no modifier presses Cancel (result 2), leaving result 0 to the
// close box. True when the key was taken.
bool escapePressesCancel(const QKeyEvent& event, QPushButton& cancel);

}  // namespace ui
