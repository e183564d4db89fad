// SPDX-License-Identifier: MIT
#include "core/password.h"

#include <sodium.h>

#include <string_view>

#include "platform/secret.h"

namespace core {

namespace {

// Leads every blob this program protects, so that a blob which does not open
// is told apart from a clear-text password that happens to be Base64. Six
// bytes keep the Base64 prefix fixed ("AHFieHB3"); the NUL keeps it from
// being text anyone types.
constexpr std::string_view kMarker{"\0qbxpw", 6};

std::string toBase64(const std::string& bin) {
  const std::size_t len = sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the encoder's closing NUL
  return out;
}

// Strict standard Base64: the whole text, padded, nothing skipped.
bool fromBase64(const std::string& text, std::string& bin) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  if (end != text.data() + text.size()) return false;
  out.resize(len);
  bin = std::move(out);
  return true;
}

}  // namespace

Status protectPassword(const std::string& keyFile, const std::string& clear, std::string& stored) {
  if (clear.empty()) {
    stored.clear();
    return Status::ok();
  }
  if (sodium_init() < 0) return Status::error("Can not protect the password: no encoder");
  std::string blob;
  if (platform::Error e = platform::protectSecret(keyFile, clear, blob)) {
    return Status::error("Can not protect the password: " + e.message());
  }
  stored = toBase64(std::string(kMarker) + blob);
  return Status::ok();
}

Status unprotectPassword(const std::string& keyFile, const std::string& stored,
                         std::string& clear) {
  clear.clear();
  if (stored.empty()) return Status::ok();
  std::string blob;
  if (sodium_init() < 0 || !fromBase64(stored, blob)) {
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
  clear = std::move(opened);
  return Status::ok();
}

bool isClearPassword(const std::string& keyFile, const std::string& stored) {
  if (stored.empty()) return false;
  if (sodium_init() < 0) return false;  // nothing can be told apart, nor protected
  std::string blob;
  if (!fromBase64(stored, blob)) return true;
  std::string clear;
  if (!platform::unprotectSecret(keyFile, blob, clear)) return false;  // it opens
  return blob.size() < platform::kSmallestProtectedBlob;
}

}  // namespace core
