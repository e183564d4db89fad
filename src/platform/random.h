// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace platform {

// Fills `len` bytes at `out` from the system's cryptographically secure
// random source. On error the bytes must not be used: a failing source is
// reported, never replaced by anything predictable.
Error randomBytes(void* out, std::size_t len);

}  // namespace platform
