// SPDX-License-Identifier: MIT
#include "ui/transfers_model.h"

#include <QFont>
#include <QPixmap>
#include <array>
#include <utility>

namespace ui {

namespace {

// Serves the transfer setups to a table view, one row per item, and marks the running one with
// bold text and an icon. A new list replaces the old one under a full model reset, while a change
// of the running setup only signals the rows concerned. The mark is worked out from the stored
// identifier whenever a cell is asked for, so it survives a new list.
struct ColumnInfo {
  const char* title;
  int width;
};

// Looked up by column number, so the order has to match the column constants that field() switches
// on.
constexpr std::array<ColumnInfo, TransfersModel::ColumnCount> kColumns{{
    {"Transfer Name", 180},
    {"FTP Server", 180},
    {"Login Name", 100},
    {"Local Directory", 300},
    {"Direction", 90},
    {"Remote Directory", 300},
}};

const std::string& field(const core::Transfer& tr, int column) {
  switch (column) {
    case TransfersModel::Name:
      return tr.Name;
    case TransfersModel::Server:
      return tr.Server;
    case TransfersModel::LoginName:
      return tr.LoginName;
    case TransfersModel::LocalDir:
      return tr.LocalDir;
    case TransfersModel::DirectionStr:
      return tr.DirectionStr;
    default:
      return tr.RemoteDir;
  }
}

}  // namespace

TransfersModel::TransfersModel(AppWindow* mw, QObject* parent)
    : QAbstractTableModel(parent), mw_(mw) {}

void TransfersModel::setItems(Items items) {
  // The reset makes views drop their current row and selection, so a caller that wants a row kept
  // must select it again.
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
}

const char* TransfersModel::columnTitle(int column) {
  // A column out of range throws; -1 becomes a huge index through the cast.
  return kColumns.at(static_cast<std::size_t>(column)).title;
}

int TransfersModel::columnWidth(int column) {
  return kColumns.at(static_cast<std::size_t>(column)).width;
}

int TransfersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

int TransfersModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || index.column() < 0 ||
      index.column() >= ColumnCount) {
    return {};
  }
  const auto& tr = items_[static_cast<std::size_t>(index.row())];
  // A null item keeps its row but shows blank cells.
  if (!tr) return {};
  // An empty identifier means nothing is running, so a setup without one is not marked.
  const bool running = !runningId_.empty() && tr->TrID == runningId_;
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(field(*tr, index.column()));
    case Qt::FontRole:
      if (!running) return {};
      {
        QFont bold;
        bold.setBold(true);
        return bold;
      }
    case Qt::DecorationRole:
      if (!running || index.column() != Name) return {};
      return runningIcon_;
    default:
      return {};
  }
}

void TransfersModel::setRunningIcon(const QIcon& icon) {
  QIcon vivid;
  QList<QSize> sizes = icon.availableSizes();
  if (sizes.isEmpty()) sizes = {QSize(16, 16)};
  for (const QSize& size : sizes) {
    const QPixmap pixmap = icon.pixmap(size);
    // The same pixmap serves each of these modes, so Qt does not derive a greyed or tinted one.
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Selected}) {
      vivid.addPixmap(pixmap, mode);
    }
  }
  runningIcon_ = vivid;
}

void TransfersModel::setRunningSetup(const std::string& trId) {
  if (trId == runningId_) return;
  // The old identifier is kept so that both rows repaint: going from "a" to "b" signals a, then b.
  const std::string before = std::exchange(runningId_, trId);
  rowChanged(before);
  rowChanged(runningId_);
}

void TransfersModel::rowChanged(const std::string& trId) {
  if (trId.empty()) return;
  // The loop goes on after a match, so rows sharing an identifier are all signalled.
  for (std::size_t r = 0; r < items_.size(); ++r) {
    if (items_[r] && items_[r]->TrID == trId) {
      const int row = static_cast<int>(r);
      emit dataChanged(index(row, 0), index(row, ColumnCount - 1),
                       {Qt::FontRole, Qt::DecorationRole});
    }
  }
}

QVariant TransfersModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < ColumnCount) {
    return QString::fromLatin1(columnTitle(section));
  }
  // Row headers get Qt's default, the section number plus one.
  return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace ui
