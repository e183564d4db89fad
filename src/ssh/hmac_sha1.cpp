// SPDX-License-Identifier: MIT
#include "ssh/hmac_sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace core {

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// libcrypto fails these only when it cannot allocate or SHA-1 is missing from
// the build (never in ours): a wrong digest would silently match no host, so
// such a failure ends the program instead.
Sha1Digest sha1(std::string_view data) {
  Sha1Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

Sha1Digest hmacSha1(std::string_view key, std::string_view data) {
  Sha1Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace core
