// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/status.h"
#include "setup/transfer.h"

namespace core {

// The stored form of a password. An empty password stays empty; any other is
// protected for the current user (platform/secret.h, key in `keyFile`) and
// written as standard Base64 with padding of a marker of ours followed by the
// protected blob. When protection fails the error says why and `stored` is
// left unchanged: a password is never stored in the clear. The text never
// contains the password.
Status protectPassword(const std::string& keyFile, const std::string& clear, std::string& stored);

// The password from its stored form, into `clear`.
//
// A stored text that carries our marker is a password this program protected;
// when it does not open (the key file is missing, open to other users,
// damaged, or another user's) the error is "the stored password cannot be
// decrypted: <why>" and `clear` is empty: the protected text is never taken
// for the password. Any other text that is not Base64 of a blob this user's
// key opens (a password stored in the clear, or protected before the marker
// existed) is the password itself.
Status unprotectPassword(const std::string& keyFile, const std::string& stored, std::string& clear);

// True when the stored form holds a password in the clear (brought in by the
// store tool, or written before passwords were protected). Text that is
// Base64 of a blob as long as a protected one counts as protected even when
// this user's key does not open it: it may be a blob under a key file that
// was moved, and storing it again would lose it.
bool isClearPassword(const std::string& keyFile, const std::string& stored);

// Moves the clear password of `tr` into locked memory (tr.sealedPassword),
// wiping `tr.Password`, which stays empty: for the setups of a run, which
// holds them for its whole length while needing each password only for a
// moment per pass. A setup with no password is left as it is.
void sealPassword(Transfer& tr);

}  // namespace core
