// SPDX-License-Identifier: MIT
#include "run/run_status_text.h"

#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace core {

namespace {

// Turns the state of a run into short display texts: the progress of a copy, the next pass, the
// countdown to it and how the last run ended. The functions keep no state between calls, and the
// countdown takes the present time as an argument. Clock times, durations and sizes go through
// shared helpers, so they look the same in each text.
std::string clockTime(std::chrono::system_clock::time_point t) {
  const LocalTime lt = toLocalTime(
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return buf;
}

// "M:SS" below an hour, "H:MM:SS" from there.
std::string durationText(std::int64_t seconds) {
  char buf[48];
  if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    // Hours are not split into days: 3725 seconds give "1:02:05", 90000 give "25:00:00".
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return buf;
}

}  // namespace

std::string byteText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 5242880 bytes enter as 5120 KiB and leave as "5.00 MiB". The bound on the unit keeps larger
  // counts in TiB instead of running past the table.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[48];
  // Three significant digits at most, so the text does not jitter in length.
  std::snprintf(buf, sizeof buf, value < 10.0 ? "%.2f %s" : (value < 100.0 ? "%.1f %s" : "%.0f %s"),
                value, kUnits[unit]);
  return buf;
}

std::string progressText(const FileProgress& p) {
  std::string text =
      p.setup + ": " + p.file + " " + byteText(p.bytesDone) + " of " + byteText(p.bytesTotal);
  const double seconds = std::chrono::duration<double>(p.elapsed).count();
  // Without bytes or elapsed time there is no rate; returning here also keeps both divisions below
  // from dividing by zero.
  if (p.bytesDone == 0 || seconds <= 0.0) return text;
  const double rate = static_cast<double>(p.bytesDone) / seconds;  // bytes a second
  text += ", " + byteText(static_cast<std::uint64_t>(rate)) + "/s";
  // The test also keeps the unsigned subtraction from wrapping when more bytes were copied than
  // the file had at the start.
  if (p.bytesDone < p.bytesTotal) {
    const double left = static_cast<double>(p.bytesTotal - p.bytesDone) / rate;
    // Adding 0.999 before the cast rounds up: 1000 of 3100 bytes in 2 s make 500 a second, 4.2 s
    // remain, shown as "0:05".
    text += ", " + durationText(static_cast<std::int64_t>(left + 0.999)) + " left";
  }
  return text;
}

std::string nextPassText(std::chrono::system_clock::time_point at) {
  return "Next pass at " + clockTime(at);
}

std::string countdownText(std::chrono::system_clock::time_point at,
                          std::chrono::system_clock::time_point now) {
  std::int64_t seconds = 0;
  // A time already reached keeps 0, so no negative count gets to durationText; 59.2 s ahead
  // becomes 60, shown as "1:00".
  if (at > now) {
    seconds = std::chrono::ceil<std::chrono::seconds>(at - now).count();
  }
  return " (in " + durationText(seconds) + ")";
}

std::string lastRunText(const RunOutcome& outcome) {
  std::string text = "Last run ended " + clockTime(outcome.endedAt) + ": ";
  switch (outcome.end) {
    case RunEnd::Completed:
      return text + "finished";
    case RunEnd::Stopped:
      return text + "stopped";
    case RunEnd::Failed:
      // Only a failed run goes on below, where setup and reason are used.
      break;
  }
  text += "error";
  if (!outcome.setup.empty()) text += " in " + outcome.setup;
  return text + ": " + outcome.reason;
}

std::string currentSetupText(const std::string& name) {
  return "Running " + name;
}

}  // namespace core
