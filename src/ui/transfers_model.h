// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "core/transfer.h"

namespace ui {

class AppWindow;

// The catalogue behind the list view: row r is always items[r]. Six columns,
// each showing one field of the record.
class TransfersModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using Items = std::vector<std::shared_ptr<core::Transfer>>;

  enum Column { Name, Server, LoginName, LocalDir, DirectionStr, RemoteDir, ColumnCount };

  explicit TransfersModel(AppWindow* mw, QObject* parent = nullptr);

  const Items& items() const { return items_; }
  // Replaces the whole list and publishes a reset: views forget their current row.
  void setItems(Items items);

  AppWindow* mw() const { return mw_; }

  // Column titles and widths, in column order.
  static const char* columnTitle(int column);
  static int columnWidth(int column);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  AppWindow* mw_;
  Items items_;
};

}  // namespace ui
