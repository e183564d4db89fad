// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Per-user protection of small secrets at rest: a blob made here can be
// opened again only by the same user, and any change to it is detected.
//
// On POSIX the blob is a version byte (1), a 24-byte nonce and the
// XSalsa20-Poly1305 ciphertext of `plain`, under a 32-byte key kept in
// `keyFile`. protectSecret creates the key file on first use (mode 0600, never
// replacing one that exists); unprotectSecret never creates it. A key file of
// the wrong size, or open to other users, is an error, never used. On Windows
// the blob is the user's data-protection blob and `keyFile` is unused.
//
// Error texts name the key file and the cause, never the secret.
Error protectSecret(const std::string& keyFile, std::string_view plain, std::string& blob);
Error unprotectSecret(const std::string& keyFile, std::string_view blob, std::string& plain);

// No blob of either platform is shorter than this (POSIX: the version byte,
// the nonce and the 16-byte tag of an empty secret).
inline constexpr std::size_t kSmallestProtectedBlob = 41;

}  // namespace platform
