// SPDX-License-Identifier: MIT
#include "platform/secret.h"

#include <windows.h>

#include <dpapi.h>

#include <system_error>

namespace platform {

namespace {

// Leaves key handling to the system, so both calls ignore their key file argument. Each wraps its
// input in a DATA_BLOB, receives a buffer the system allocated, copies it into the caller's string
// and releases it with LocalFree. On failure the caller's string is left as it was.
Error lastError(std::string_view what) {
  return Error::failure(std::string(what) + ": " +
                        std::system_category().message(static_cast<int>(GetLastError())));
}

// Borrows the bytes without copying, so `s` must outlive the blob's use.
DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

}  // namespace

// The current user's data-protection interface, no extra entropy, no prompt.
Error protectSecret(const std::string&, std::string_view plain, std::string& blob) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return lastError("can not protect the secret");
  }
  blob.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return Error::none();
}

Error unprotectSecret(const std::string&, std::string_view blob, std::string& plain) {
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return lastError("the protected blob does not open for this user");
  }
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // This buffer holds clear text, so it is zeroed before it is freed.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return Error::none();
}

}  // namespace platform
