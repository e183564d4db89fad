// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "kvo/error.h"
#include "kvo/json.h"
#include "platform/secret_memory.h"

namespace core {

// One transfer setup. The password is held in clear text in memory only;
// its stored form is protected (see password.h).
struct Transfer {
  std::string TrID;
  std::string Name;
  std::string Server;
  std::int32_t Port = 0;
  std::string LoginName;
  std::string Password;
  std::string LocalDir;
  std::int32_t Direction = 0;  // 0 local to remote (upload), 1 remote to local (download)
  std::string DirectionStr;    // "->" or "<-", set just before each store
  std::string RemoteDir;
  std::string LastRunTime;  // reserved; carried along unchanged
  // Uploads write each file under its own name instead of a temporary one
  // renamed into place, for servers that refuse renames. A partner may then
  // see, and take, a file that is still being written.
  bool WriteInPlace = false;
  // A private key file (OpenSSH or PEM format: Ed25519, ECDSA, RSA) to log in
  // with ahead of the agent; Password then holds its passphrase, which may be
  // empty, and is never offered to the server as a password. Only the path is
  // stored; the key stays in its file.
  std::string KeyFile;

  // Not stored as members of their own. Set on reading when the stored
  // password is a protected blob of ours that does not open here (Password is
  // then empty): a run refuses to connect with `passwordError` rather than log
  // in without it, and storing the record writes `lockedPassword` (the stored
  // text) back unchanged unless a new password has been set.
  std::string lockedPassword;
  std::string passwordError;

  // Not stored. For a process that keeps setups only to run them: the
  // password moved out of `Password` (then empty) into locked memory
  // (sealPassword, password.h); a connection takes it out for its login only.
  std::shared_ptr<const platform::LockedSecret> sealedPassword;
};

// --- Stored form, direction text, new records ------------------------------

// The direction as the list shows it and the record stores it: "<-" for
// Direction 1, "->" for every other value.
std::string directionStr(std::int32_t direction);

// A record for the New command: a fresh TrID, Name "New FTP Transfer", Port
// 22, everything else empty or zero. Fails, leaving `out` unchanged, when no
// identifier can be made.
Status newTransfer(Transfer& out);

// What Put writes for a setup: every field as in memory except the password,
// which the caller has already protected (password.h). There is deliberately
// no writeJson for Transfer itself, so a record can not be stored with its
// clear password by mistake.
struct StoredTransfer {
  const Transfer& transfer;
  std::string password;  // the protected form
};

// Members TrID, Name, Server, Port, LoginName, Password, LocalDir, Direction,
// DirectionStr, RemoteDir, LastRunTime, WriteInPlace, KeyFile, in this order;
// Port and Direction as integers, WriteInPlace as a boolean.
void writeJson(kvo::JsonWriter& w, const StoredTransfer& s);

// Reads a stored setup: members matched by name (letter case aside), unknown
// ones ignored, missing ones leave their field as it was. WriteInPlace also
// reads from what a CSV import makes of a boolean: a number (non-zero is
// true) or the text "true" or "false" in any letter case. Password receives
// the stored (protected) text; unprotectPassword gives the clear one.
kvo::Error readJson(const nlohmann::json& obj, Transfer& t);

}  // namespace core
