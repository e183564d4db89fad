// SPDX-License-Identifier: MIT
// The texts of the window's status bar and the runner's terminal line.
#include "run/run_status_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_tz.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using qbx::test::ScopedTz;

// Builds an instant on one fixed date, so results never depend on when the test runs. The clock
// counts from the Unix epoch, so the hour is UTC whatever the local zone. The explicit cast lets
// the millisecond sum compile even where the clock's own tick is coarser.
system_clock::time_point utc(int h, int mi, int s, milliseconds extra = 0ms) {
  const auto date = sys_days{year{2026} / month{3} / day{7}};
  return system_clock::time_point(duration_cast<system_clock::duration>(
      date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + extra));
}

// 64-bit on purpose: 2048 * kMiB is 2^31, which would overflow a 32-bit int.
constexpr std::uint64_t kMiB = 1024 * 1024;

struct ByteCase {
  std::uint64_t bytes;
  const char* text;
};

TEST(RunStatusTextTest, ByteCounts) {
  // The rows sit on both sides of a unit change: 1023 MiB keeps its unit, while 2048 MiB becomes
  // 2.00 GiB. Scaled values show three significant digits, but never lose whole ones.
  const ByteCase cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10 * 1024, "10.0 KiB"},
      {150 * kMiB, "150 MiB"},
      {1023 * kMiB, "1023 MiB"},
      {2048 * kMiB, "2.00 GiB"},
  };
  for (const ByteCase& c : cases) EXPECT_EQ(core::byteText(c.bytes), c.text) << c.bytes;
}

struct ProgressCase {
  const char* name;
  // Filled by position: label, file, bytes done, total bytes, time elapsed.
  core::FileProgress progress;
  const char* text;
};

TEST(RunStatusTextTest, Progress) {
  // Speed is bytes done over elapsed time, so at 0s both speed and time left are omitted. In the
  // third row, 50 MiB in 5 s gives 10 MiB/s, and the remaining 100 MiB needs 10 s.
  const ProgressCase cases[] = {
      {"just begun", {"Nightly", "big.bin", 0, 150 * kMiB, 0s}, "Nightly: big.bin 0 B of 150 MiB"},
      {"no time passed yet",
       {"Nightly", "big.bin", 4 * kMiB, 150 * kMiB, 0s},
       "Nightly: big.bin 4.00 MiB of 150 MiB"},
      {"a third, 10 MiB/s",
       {"Nightly", "big.bin", 50 * kMiB, 150 * kMiB, 5s},
       "Nightly: big.bin 50.0 MiB of 150 MiB, 10.0 MiB/s, 0:10 left"},
      {"time left rounds up",
       {"N", "f", 10 * kMiB, 25 * kMiB, 4s},
       "N: f 10.0 MiB of 25.0 MiB, 2.50 MiB/s, 0:06 left"},
      {"over an hour left",
       {"N", "f", 1 * kMiB, 4000 * kMiB, 1s},
       "N: f 1.00 MiB of 3.91 GiB, 1.00 MiB/s, 1:06:39 left"},
      {"done: no time left", {"N", "f", 4096, 4096, 2ms}, "N: f 4.00 KiB of 4.00 KiB, 1.95 MiB/s"},
  };
  for (const ProgressCase& c : cases) EXPECT_EQ(core::progressText(c.progress), c.text) << c.name;
}

TEST(RunStatusTextTest, NextPassInLocalTimeWithItsCountdown) {
  // POSIX zone offsets have an inverted sign: CET-1 is one hour ahead of UTC, so 09:05 reads
  // 10:05. It must be set before the text is made.
  ScopedTz tz("CET-1");
  EXPECT_EQ(core::nextPassText(utc(9, 5, 0)), "Next pass at 10:05:00");
  struct Case {
    system_clock::time_point now;
    const char* text;
  } cases[] = {
      {utc(9, 0, 0), " (in 5:00)"},
      {utc(9, 4, 59, 1ms), " (in 0:01)"},  // part of a second still to wait shows as one
      {utc(9, 5, 0), " (in 0:00)"},
      {utc(9, 6, 0), " (in 0:00)"},  // passed: never negative
      {utc(7, 4, 0), " (in 2:01:00)"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::countdownText(utc(9, 5, 0), c.now), c.text) << c.text;
}

TEST(RunStatusTextTest, LastRun) {
  // With local time equal to UTC, the expected clock times match the arguments of utc().
  ScopedTz tz("UTC0");
  // The 700 ms are dropped, not rounded up to :06. An empty second field leaves out the "in ..."
  // part of an error.
  struct Case {
    core::RunOutcome outcome;
    const char* text;
  } cases[] = {
      {{core::RunEnd::Completed, {}, {}, utc(2, 30, 5, 700ms)},
       "Last run ended 02:30:05: finished"},
      {{core::RunEnd::Stopped, {}, {}, utc(2, 30, 5)}, "Last run ended 02:30:05: stopped"},
      {{core::RunEnd::Failed, "Nightly", "authentication failed (password)", utc(23, 59, 59)},
       "Last run ended 23:59:59: error in Nightly: authentication failed (password)"},
      {{core::RunEnd::Failed, {}, "out of memory", utc(0, 0, 0)},
       "Last run ended 00:00:00: error: out of memory"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::lastRunText(c.outcome), c.text);
}

}  // namespace
