// SPDX-License-Identifier: MIT
#include "setup/password.h"

#include <string_view>

#include "platform/encoding.h"
#include "platform/secret.h"
#include "platform/secret_memory.h"

namespace core {

namespace {

// Leads every blob this program protects, so that a blob which does not open
// is told apart from a clear-text password that happens to be Base64. Six
// bytes keep the Base64 prefix fixed ("AHFieHB3"); the NUL keeps it from
// being text anyone types.
constexpr std::string_view kMarker{"\0qbxpw", 6};

}  // namespace

Status protectPassword(const std::string& keyFile, const std::string& clear, std::string& stored) {
  if (clear.empty()) {
    stored.clear();
    return Status::ok();
  }
  std::string blob;
  if (platform::Error e = platform::protectSecret(keyFile, clear, blob)) {
    return Status::error("Can not protect the password: " + e.message());
  }
  stored = platform::toBase64(std::string(kMarker) + blob);
  return Status::ok();
}

Status unprotectPassword(const std::string& keyFile, const std::string& stored,
                         std::string& clear) {
  clear.clear();
  if (stored.empty()) return Status::ok();
  std::string blob;
  if (!platform::fromBase64(stored, blob)) {
    clear = stored;
    return Status::ok();
  }
  const bool marked = std::string_view(blob).substr(0, kMarker.size()) == kMarker;
  if (marked) blob.erase(0, kMarker.size());
  std::string opened;
  if (platform::Error e = platform::unprotectSecret(keyFile, blob, opened)) {
    if (marked) return Status::error("the stored password cannot be decrypted: " + e.message());
    clear = stored;
    return Status::ok();
  }
  clear.assign(opened);
  platform::wipe(opened);
  return Status::ok();
}

bool isClearPassword(const std::string& keyFile, const std::string& stored) {
  if (stored.empty()) return false;
  std::string blob;
  if (!platform::fromBase64(stored, blob)) return true;
  std::string clear;
  const bool opens = !platform::unprotectSecret(keyFile, blob, clear);
  platform::wipe(clear);
  if (opens) return false;
  return blob.size() < platform::kSmallestProtectedBlob;
}

void sealPassword(Transfer& tr) {
  if (tr.Password.empty()) return;
  tr.sealedPassword = platform::LockedSecret::seal(tr.Password);
}

}  // namespace core
