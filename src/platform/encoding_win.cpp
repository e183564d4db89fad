// SPDX-License-Identifier: MIT
#include "platform/encoding.h"

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdlib>

namespace platform {

std::string toBase64(std::string_view bin, bool padded) {
  std::string out;
  if (!bin.empty()) {
    const auto* data = reinterpret_cast<const BYTE*>(bin.data());
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD len = 0;
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bin.size()), flags, nullptr, &len)) {
      std::abort();  // only a system without CryptoAPI fails here
    }
    out.assign(len, '\0');
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bin.size()), flags, out.data(), &len)) {
      std::abort();
    }
    out.resize(len);  // the count given back leaves out the closing NUL
  }
  if (!padded) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// CryptStringToBinary skips blanks and line breaks and takes unpadded text,
// so the result is held to the one text that encodes it.
bool fromBase64(std::string_view text, std::string& bin) {
  if (text.empty()) {
    bin.clear();
    return true;
  }
  if (text.size() % 4 != 0) return false;
  DWORD len = 0;
  const DWORD textLen = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), textLen, CRYPT_STRING_BASE64, nullptr, &len, nullptr,
                            nullptr)) {
    return false;
  }
  std::string out(len, '\0');
  if (!CryptStringToBinaryA(text.data(), textLen, CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &len, nullptr, nullptr)) {
    return false;
  }
  out.resize(len);
  if (toBase64(out) != text) return false;
  bin = std::move(out);
  return true;
}

std::string sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok =
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                    static_cast<ULONG>(bytes.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                      static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) std::abort();  // SHA-256 is part of every supported Windows
  return digest;
}

}  // namespace platform
