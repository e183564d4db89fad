// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "setup/transfer.h"

namespace kvo {
class Store;
}

namespace core {

// The setups of an open store, in its listing order: every key except exactly
// "_config", each read into a new record (a value that does not read or decode
// still takes its row with the fields that were decoded), passwords given in
// the clear with the key file `keyFile` (password.h); a password of ours that
// does not open is left empty, with Transfer::passwordError saying why.
std::vector<std::shared_ptr<Transfer>> readSetups(kvo::Store& store, const std::string& keyFile);

// Rebuilds the catalogue from the data file `configPath` with a store of its
// own, closed before returning. `out` becomes a new list of new records, in
// the store's listing order (unsorted); every key except exactly "_config" is
// a setup. A record whose value does not read or decode still takes its row
// with the fields that were decoded (all empty when none was). Passwords are
// given in the clear (password.h). The error means the data file could not
// be opened or loaded (the store warning); `out` is then left unchanged.
Status loadCatalogue(const std::string& configPath, std::vector<std::shared_ptr<Transfer>>& out);

// Where storing or deleting stopped.
enum class StoreFailure {
  None,
  Open,     // the data file could not be opened or loaded: the store warning
  Protect,  // the password could not be protected: nothing was written
  Write,    // the store refused the record
};

// Sets tr.DirectionStr from tr.Direction, protects the password (key file
// beside the data file) and stores the record under tr.TrID. When protection
// fails nothing is written and the error says why, without the password. A
// record read with a password that did not open (tr.lockedPassword) and given
// no new one keeps its stored password as it was.
Status storeTransfer(const std::string& configPath, Transfer& tr, StoreFailure* failure = nullptr);

// Deletes the setup stored under `trId` (a deletion marker is appended even
// when the key is absent).
Status deleteTransfer(const std::string& configPath, const std::string& trId,
                      StoreFailure* failure = nullptr);

}  // namespace core
