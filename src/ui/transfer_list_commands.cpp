// SPDX-License-Identifier: MIT
// The commands that change the catalogue: New, Edit and Delete. After every
// change that reached the data file the catalogue is rebuilt from it, so the
// list shows what the store holds; after New and Edit the setup just saved is
// the current row, ready for Run Selected.

#include <QTableView>
#include <memory>
#include <string>

#include "setup/catalogue.h"
#include "setup/transfer.h"
#include "setup/uuid.h"
#include "ui/app_shell.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/transfer_editor.h"
#include "ui/transfers_model.h"

namespace ui {

namespace {

void showNoRowBox() {
  showMessageBox(nullptr, QObject::tr("Select Item"),
                 QObject::tr("No item is selected. Select the item first."), BoxIcon::Information);
}

}  // namespace

void AppWindow::newAction_Triggered() {
  core::Transfer setup;
  if (core::Status st = core::UUID(setup.TrID); !st.isOk()) {
    // No setup is made from a predictable identifier.
    showMessageBox(this, tr("Error"),
                   tr("Can not make an identifier for the new transfer setup.\n%1")
                       .arg(QString::fromStdString(st.message())),
                   BoxIcon::Error);
    return;
  }
  setup.Name = "New FTP Transfer";
  setup.Port = 22;
  if (RunNewTransDialog(*this, setup, /*editMode=*/false) != kResultOk) return;
  ReloadTransfers();
  selectSetup(setup.TrID);
}

void AppWindow::editAction_Triggered() {
  std::shared_ptr<core::Transfer> current = FindSel();
  if (!current) {
    showNoRowBox();
    return;
  }
  const int row = fieldsTA()->currentIndex().row();
  // The editor works on the catalogue's own record.
  if (RunNewTransDialog(*this, *current, /*editMode=*/true) == kResultOk) {
    const std::string trId = current->TrID;
    ReloadTransfers();
    selectSetup(trId);
    return;
  }
  // An OK refused by the folder check has written the form into the record;
  // the row shows those values until the next reload.
  TransfersModel* model = transfersModel();
  emit model->dataChanged(model->index(row, 0), model->index(row, TransfersModel::ColumnCount - 1));
}

void AppWindow::delAction_Triggered() {
  std::shared_ptr<core::Transfer> current = FindSel();
  if (!current) {
    showNoRowBox();
    return;
  }
  BoxRequest confirm{tr("Confirm"),
                     tr("Confirm you want to delete this transfer setup."),
                     this,
                     BoxIcon::Question,
                     BoxButtons::OkCancel,
                     {},
                     {},
                     false};
  // The text is the same for every setup; the name says which one goes.
  confirm.informative = tr("Transfer setup: %1").arg(QString::fromStdString(current->Name));
  if (showMessageBox(confirm) != kResultOk) return;
  core::StoreFailure failure = core::StoreFailure::None;
  // A refused deletion is not reported: the reload shows the setup still there.
  (void)core::deleteTransfer(configPath(), current->TrID, &failure);
  if (failure == core::StoreFailure::Open) ShowWarning();
  ReloadTransfers();
}

}  // namespace ui
