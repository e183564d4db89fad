// SPDX-License-Identifier: MIT
#pragma once

// The local calendar time of a moment with the zone's offset and abbreviation,
// which the standard library of our compilers cannot give portably yet.

#include <ctime>
#include <string>

namespace core {

struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;    // east of UTC
  std::string abbreviation;  // empty when the zone has none
};

// Uses the process's time zone (TZ on POSIX), read afresh on every call.
LocalTime toLocalTime(std::time_t t);

}  // namespace core
