// SPDX-License-Identifier: MIT
#include "core/activity_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/local_time.h"

namespace core {

namespace {

// Turns each message into one time-stamped line and hands it to the observer. log() reads the
// clock, formats that time with the local offset and zone name, and holds its mutex until the
// observer returns, so lines from several threads arrive one at a time, in the order their times
// were taken.
std::string formatOffset(long offsetSeconds) {
  char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is already taken, so the division works on a positive number: -12600 seconds give 210
  // minutes and "-0330".
  long minutes = std::labs(offsetSeconds) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the fraction non-negative before 1970 too.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();  // 0 <= nanos < 1e9
  LocalTime lt = toLocalTime(system_clock::to_time_t(secs));

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // A fraction of .250000000 becomes .25; nanos is not zero, so a digit remains.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  std::string offset = formatOffset(lt.offsetSeconds);
  out += ' ';
  out += offset;
  out += ' ';
  out += lt.abbreviation.empty() ? offset : lt.abbreviation;
  return out;
}

ActivityLog::ActivityLog(RunObserver& observer, Clock clock)
    : observer_(observer), clock_(std::move(clock)) {}

void ActivityLog::log(std::string_view message) {
  std::lock_guard lock(mutex_);
  std::string line = formatTimestamp(clock_());
  line += ' ';
  line += message;
  line += "\r\n";
  observer_.appendLog(line);
}

}  // namespace core
