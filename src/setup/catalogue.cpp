// SPDX-License-Identifier: MIT
#include "setup/catalogue.h"

#include "kvo/store.h"
#include "setup/app_paths.h"
#include "setup/config.h"
#include "setup/password.h"

namespace core {

namespace {

// Opens a store of its own on the data file. Any error from New counts as a
// failure to open, also when a partly loaded store came with it, except
// damage before the last record: start-up has said so once, the store gives
// every sound record and refuses to write, and the window goes on with it.
Status openStore(const std::string& configPath, std::unique_ptr<kvo::Store>& store) {
  kvo::Error err = kvo::Store::New(configPath, store);
  if (store != nullptr && (!err || store->damagedInside())) return Status::ok();
  if (store != nullptr) {
    store->Close();
    store.reset();
  }
  return Status::error(err ? err.message() : "can not open the data file");
}

void setFailure(StoreFailure* failure, StoreFailure value) {
  if (failure != nullptr) *failure = value;
}

}  // namespace

std::vector<std::shared_ptr<Transfer>> readSetups(kvo::Store& store, const std::string& keyFile) {
  std::vector<std::shared_ptr<Transfer>> items;
  for (const std::string& key : store.GetKeys("", -1)) {
    if (key == kConfigKey) continue;
    auto tr = std::make_shared<Transfer>();
    // A value that does not decode is not reported: its row shows what was read.
    (void)store.Get(key, *tr);
    const std::string stored = std::move(tr->Password);
    if (Status st = unprotectPassword(keyFile, stored, tr->Password); !st.isOk()) {
      tr->lockedPassword = stored;
      tr->passwordError = st.message();
    }
    items.push_back(std::move(tr));
  }
  return items;
}

Status loadCatalogue(const std::string& configPath, std::vector<std::shared_ptr<Transfer>>& out) {
  std::unique_ptr<kvo::Store> store;
  if (Status s = openStore(configPath, store); !s.isOk()) return s;
  std::vector<std::shared_ptr<Transfer>> items = readSetups(*store, secretKeyPathFor(configPath));
  store->Close();
  out = std::move(items);
  return Status::ok();
}

Status storeTransfer(const std::string& configPath, Transfer& tr, StoreFailure* failure) {
  setFailure(failure, StoreFailure::None);
  tr.DirectionStr = directionStr(tr.Direction);
  StoredTransfer stored{tr, {}};
  if (tr.Password.empty() && !tr.lockedPassword.empty()) {
    // The password that does not open here stays as it was, so that the key
    // file's return opens it again.
    stored.password = tr.lockedPassword;
  } else if (Status s = protectPassword(secretKeyPathFor(configPath), tr.Password, stored.password);
             !s.isOk()) {
    setFailure(failure, StoreFailure::Protect);
    return Status::error(s.message() + ". The setup was not stored.");
  }
  std::unique_ptr<kvo::Store> store;
  if (Status s = openStore(configPath, store); !s.isOk()) {
    setFailure(failure, StoreFailure::Open);
    return s;
  }
  kvo::Error err = store->Put(tr.TrID, stored);
  // On the disk before the editor closes: a power cut after OK must not lose it.
  if (!err) err = store->Flush();
  store->Close();
  if (err) {
    setFailure(failure, StoreFailure::Write);
    return Status::error(err.message());
  }
  return Status::ok();
}

Status deleteTransfer(const std::string& configPath, const std::string& trId,
                      StoreFailure* failure) {
  setFailure(failure, StoreFailure::None);
  std::unique_ptr<kvo::Store> store;
  if (Status s = openStore(configPath, store); !s.isOk()) {
    setFailure(failure, StoreFailure::Open);
    return s;
  }
  kvo::Error err = store->Delete(trId);
  if (!err) err = store->Flush();
  store->Close();
  if (err) {
    setFailure(failure, StoreFailure::Write);
    return Status::error(err.message());
  }
  return Status::ok();
}

}  // namespace core
