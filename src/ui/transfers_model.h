// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <memory>
#include <string>
#include <vector>

#include "setup/transfer.h"

namespace ui {

class AppWindow;

// The catalogue behind the list view: row r is always items[r]. Six columns,
// each showing one field of the record. The row of the setup a run is at is
// marked: bold, with the run image before its name.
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

  // Marks the row whose TrID is `trId` (none when empty or not listed); the
  // mark follows the record across reloads, by its TrID.
  void setRunningSetup(const std::string& trId);
  const std::string& runningSetup() const { return runningId_; }
  // The image shown before the marked row's name. The list is disabled
  // during a run, so the image is kept in full colour there and on the
  // selection rather than greyed out.
  void setRunningIcon(const QIcon& icon);

  // Column titles and widths, in column order.
  static const char* columnTitle(int column);
  static int columnWidth(int column);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  void rowChanged(const std::string& trId);

  AppWindow* mw_;
  Items items_;
  std::string runningId_;
  QIcon runningIcon_;
};

}  // namespace ui
