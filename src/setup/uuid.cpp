// SPDX-License-Identifier: MIT
#include "setup/uuid.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace core {

// Sixteen random bytes, two of them overwritten with fixed values, become the text; this form only
// plugs in the platform's random source.
Status UUID(std::string& out) {
  return UUID(out, &platform::randomBytes);
}

Status UUID(std::string& out, RandomFill fill) {
  std::array<std::uint8_t, 16> b{};
  if (platform::Error e = fill(b.data(), b.size())) {
    return Status::error("Can not make a new identifier: " + e.message());
  }
  b[8] = 0x80;
  b[4] = 0x40;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * b.size());
  for (std::uint8_t v : b) {
    // The high half goes first, so byte 0xa7 becomes "a7".
    text += kHex[v >> 4];
    text += kHex[v & 0x0f];
  }
  out = std::move(text);
  return Status::ok();
}

}  // namespace core
