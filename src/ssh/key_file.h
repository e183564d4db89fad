// SPDX-License-Identifier: MIT
#pragma once

// Logging in with the private key file a setup names, the first method
// offered. The file (OpenSSH or PEM format: Ed25519, ECDSA, RSA) is read
// through the platform layer into memory that is wiped once the login is
// over, and libssh2 takes the key from there; the passphrase is the setup's
// password. Texts name the file and never carry the passphrase or the key.

#include <libssh2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The largest key file taken. An RSA key of 16384 bits, the largest
// ssh-keygen makes, is about 12 KiB.
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;

// What a key file's text is, from its armour alone (nothing is decrypted).
enum class KeyFileKind {
  NotAKey,    // no private key armour: a public key, or no key at all
  Plain,      // a private key without a passphrase
  Encrypted,  // a private key protected by a passphrase
};
KeyFileKind keyFileKind(std::string_view text);

struct KeyFileLogin {
  enum class Outcome {
    LoggedIn,
    Refused,   // the server does not take this key; the next method may follow
    Unusable,  // the file cannot be read, is no key, or does not open
    Failed,    // the connection failed meanwhile; libssh2's last error says why
  };
  Outcome outcome = Outcome::Failed;
  // For Refused and Unusable: why, in words that begin with "the key file
  // '<path>'" or name it ("the server did not accept the key of the key
  // file '<path>'").
  std::string problem;
};

// Tries the key of the file `path` for `user` on `session` (blocking).
KeyFileLogin keyFileLogin(LIBSSH2_SESSION* session, const std::string& user,
                          const std::string& path, const std::string& passphrase);

}  // namespace core
