// SPDX-License-Identifier: MIT
#include "ui/transfers_model.h"

#include <array>

namespace ui {

namespace {

struct ColumnInfo {
  const char* title;
  int width;
};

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
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
}

const char* TransfersModel::columnTitle(int column) {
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
  if (role != Qt::DisplayRole || !index.isValid() || index.row() < 0 || index.row() >= rowCount() ||
      index.column() < 0 || index.column() >= ColumnCount) {
    return {};
  }
  const auto& tr = items_[static_cast<std::size_t>(index.row())];
  if (!tr) return {};
  return QString::fromStdString(field(*tr, index.column()));
}

QVariant TransfersModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < ColumnCount) {
    return QString::fromLatin1(columnTitle(section));
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace ui
