// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"
#include "platform/error.h"

namespace core {

// A new identifier: 32 lower-case hexadecimal digits made from 16 bytes of
// the system's secure random source, with byte 4 set to 0x40 and byte 8 to
// 0x80 (so characters 9-10 are "40" and 17-18 "80", counting from 1). When
// the random source fails, the error is returned and `out` is left unchanged:
// an identifier is never made from anything predictable.
Status UUID(std::string& out);

// The same, drawing from `fill`; lets a failing source be shown to fail.
using RandomFill = platform::Error (*)(void* out, std::size_t len);
Status UUID(std::string& out, RandomFill fill);

}  // namespace core
