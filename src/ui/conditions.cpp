// SPDX-License-Identifier: MIT
#include "ui/conditions.h"

#include <QAction>
#include <QPointer>
#include <QWidget>
#include <stdexcept>

namespace ui {

// Keeps a fixed table of named flags and re-evaluates bound expressions when one flips. The
// constructor inserts the only keys there will be, since lookups and writes throw on others. A
// write that alters a flag emits changed(), and each binding then recomputes its target's enabled
// state from the table.
Conditions::Conditions(QObject* parent) : QObject(parent) {
  values_[kIsRunning] = false;
  values_[kIsStopped] = false;
  values_[kIsSelected] = false;
}

bool Conditions::value(const QString& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw std::logic_error("unknown condition: " + name.toStdString());
  return it->second;
}

void Conditions::set(const QString& name, bool value) {
  auto it = values_.find(name);
  if (it == values_.end()) throw std::logic_error("unknown condition: " + name.toStdString());
  if (it->second == value) return;
  // Stored before the signal, because directly connected bindings read the table again while it is
  // emitted.
  it->second = value;
  emit changed();
}

QStringList Conditions::namesOf(const QString& expression) {
  // "isSelected && isRunning" splits into "isSelected " and " isRunning", so the blanks must go
  // before lookup. An empty expression yields one empty name, which value() rejects.
  QStringList names = expression.split(QStringLiteral("&&"));
  for (QString& name : names) name = name.trimmed();
  return names;
}

bool Conditions::evaluate(const QString& expression) const {
  for (const QString& name : namesOf(expression)) {
    if (!value(name)) return false;
  }
  return true;
}

void Conditions::bindEnabled(QAction* action, const QString& expression) {
  evaluate(expression);  // an unknown name fails here, not at the first change
  QPointer<QAction> target(action);
  auto apply = [this, target, expression] {
    if (target) target->setEnabled(evaluate(expression));
  };
  apply();
  // The action as context object ends the connection when it is destroyed.
  connect(this, &Conditions::changed, action, apply);
}

void Conditions::bindEnabled(QWidget* widget, const QString& expression) {
  evaluate(expression);
  QPointer<QWidget> target(widget);
  auto apply = [this, target, expression] {
    if (target) target->setEnabled(evaluate(expression));
  };
  apply();
  connect(this, &Conditions::changed, widget, apply);
}

}  // namespace ui
