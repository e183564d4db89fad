// SPDX-License-Identifier: MIT
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

Error randomBytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // Blocks only until the kernel's pool is first seeded; short reads
    // happen for large requests and after signals.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("secure random source failed", errno);
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return Error::none();
}

}  // namespace platform
