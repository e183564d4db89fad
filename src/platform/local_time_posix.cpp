// SPDX-License-Identifier: MIT
#include "platform/local_time.h"

namespace core {

LocalTime toLocalTime(std::time_t t) {
  LocalTime out;
  tzset();  // localtime_r need not notice a changed TZ otherwise
  localtime_r(&t, &out.tm);
  out.offsetSeconds = out.tm.tm_gmtoff;
  if (out.tm.tm_zone != nullptr) out.abbreviation = out.tm.tm_zone;
  return out;
}

}  // namespace core
