// SPDX-License-Identifier: MIT
#include "platform/local_time.h"

namespace core {

// Windows names its zones in full ("W. Europe Standard Time"), not by
// abbreviation, so the offset stands in for it.
LocalTime toLocalTime(std::time_t t) {
  LocalTime out;
  localtime_s(&out.tm, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  utc.tm_isdst = out.tm.tm_isdst;
  out.offsetSeconds = static_cast<long>(std::difftime(std::mktime(&out.tm), std::mktime(&utc)));
  return out;
}

}  // namespace core
