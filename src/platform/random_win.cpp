// SPDX-License-Identifier: MIT
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <string>

namespace platform {

// Fills a buffer from the Windows system random generator in pieces of at most 1 GiB, stopping at
// the first failure.
Error randomBytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // BCryptGenRandom takes a 32-bit length, so the cap keeps the cast lossless.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      return Error::failure("secure random source failed: NTSTATUS " +
                            std::to_string(static_cast<unsigned long>(st)));
    }
    p += chunk;
    len -= chunk;
  }
  return Error::none();
}

}  // namespace platform
