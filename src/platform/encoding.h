// SPDX-License-Identifier: MIT
#pragma once

// Standard Base64 and SHA-256, from the system's own libraries where it has
// them (CryptoAPI and CNG on Windows) and from libsodium elsewhere.

#include <string>
#include <string_view>

namespace platform {

// Standard Base64 (RFC 4648 alphabet) of `bin`, padded with "=" or not.
std::string toBase64(std::string_view bin, bool padded = true);

// Strict standard Base64 with padding: the whole text, no blanks or line
// breaks, no bits set past the data. False, and `bin` unchanged, for
// anything else. The empty text is the empty value.
bool fromBase64(std::string_view text, std::string& bin);

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

}  // namespace platform
