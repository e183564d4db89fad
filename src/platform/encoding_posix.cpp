// SPDX-License-Identifier: MIT
#include "platform/encoding.h"

#include <sodium.h>

#include <cstdlib>
#include <utility>

namespace platform {
namespace {

// libsodium's own start-up, which must run once before its first use.
void ensureSodium() {
  // A function-local static is initialised once even when threads race here, so each public call
  // can begin with this check.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no usable library: nothing it would give is sound
}

}  // namespace

std::string toBase64(std::string_view bin, bool padded) {
  ensureSodium();
  const int variant =
      padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // This length counts the closing NUL: one byte, padded, gives 5, four characters and the NUL.
  const std::size_t len = sodium_base64_encoded_len(bin.size(), variant);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    variant);
  out.resize(len - 1);  // the encoder's closing NUL
  return out;
}

bool fromBase64(std::string_view text, std::string& bin) {
  ensureSodium();
  // Never too small: 8 characters get 9 bytes of room for the 6 they can hold, and empty text
  // still gets 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, the decoder stops at the first character it does not accept and can
  // still succeed, so leftover text is refused here.
  if (end != text.data() + text.size()) return false;
  out.resize(len);
  bin = std::move(out);
  return true;
}

std::string sha256(std::string_view bytes) {
  ensureSodium();
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

}  // namespace platform
