// SPDX-License-Identifier: MIT
#include "run/activity_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "platform/local_time.h"

namespace core {

namespace {

// Builds log lines and delivers them one at a time. ActivityLog::log reads the clock, has
// formatTimestamp render it as local time with its offset, appends the message as escapeControls
// leaves it and hands the line to the observer, all under one mutex.
std::string formatOffset(long offsetSeconds) {
  char sign = offsetSeconds < 0 ? '-' : '+';
  long minutes = std::labs(offsetSeconds) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned, since UTF-8 bytes in a signed char would be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      // U+0080..U+009F (NEL among them)
      const auto low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 0xf];
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation, keeps the fraction positive before 1970: -0.25 s becomes second -1 and
  // .75.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();  // 0 <= nanos < 1e9
  LocalTime lt = toLocalTime(system_clock::to_time_t(secs));

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns gives .005000000, trimmed to .005.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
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
  // Locked before the clock is read, or a later stamp could be delivered first. The mutex is not
  // recursive, so an observer must not call log from appendLog.
  std::lock_guard lock(mutex_);
  std::string line = formatTimestamp(clock_());
  line += ' ';
  line += escapeControls(message);
  line += "\r\n";
  observer_.appendLog(line);
}

}  // namespace core
