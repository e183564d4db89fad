// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <map>

class QAction;
class QWidget;

namespace ui {

// The named conditions that enable and disable commands and widgets:
// "isRunning", "isStopped", "isSelected", all false when made. A bound
// command or widget is enabled exactly while its expression is true and
// follows every change at once. GUI thread only.
class Conditions : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kIsRunning = "isRunning";
  static constexpr const char* kIsStopped = "isStopped";
  static constexpr const char* kIsSelected = "isSelected";

  explicit Conditions(QObject* parent = nullptr);

  bool value(const QString& name) const;
  // Setting a condition to the value it already has changes nothing.
  void set(const QString& name, bool value);

  // An expression is one name or names joined by "&&" (blanks around them
  // allowed): true when every named condition is true. An unknown name is a
  // programming error.
  bool evaluate(const QString& expression) const;

  // Keeps the target's enabled state equal to the expression from now on.
  void bindEnabled(QAction* action, const QString& expression);
  void bindEnabled(QWidget* widget, const QString& expression);

 signals:
  void changed();

 private:
  static QStringList namesOf(const QString& expression);
  std::map<QString, bool> values_;
};

}  // namespace ui
