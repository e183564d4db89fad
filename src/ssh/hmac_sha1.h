// SPDX-License-Identifier: MIT
#pragma once

// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104) from libcrypto, the crypto
// libssh2 runs on, for one purpose only: matching the hashed names of an
// OpenSSH known_hosts file ("|1|salt|hash", where hash is HMAC-SHA1 keyed with
// the salt over the host name). Not for new security designs: SHA-1 is broken
// for collisions, which does not matter for a keyed name lookup but would
// elsewhere.

#include <array>
#include <cstdint>
#include <string_view>

namespace core {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view data);
Sha1Digest hmacSha1(std::string_view key, std::string_view data);

}  // namespace core
