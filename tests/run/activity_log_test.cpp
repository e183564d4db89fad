// SPDX-License-Identifier: MIT
#include "run/activity_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run/recording_observer.h"
#include "support/scoped_tz.h"

namespace {

using namespace std::chrono;
using core::ActivityLog;
using core::formatTimestamp;

using qbx::test::ScopedTz;

// A UTC calendar time plus `nanos`.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             std::int64_t nanos = 0) {
  // The fields are added up with no range check on the time of day, so an hour of 24 would simply
  // carry into the next date. The cast is there because system_clock may tick more coarsely than a
  // nanosecond on some standard libraries, and that narrowing is not implicit.
  auto date = sys_days{year{y} / month{mo} / std::chrono::day{d}};
  return system_clock::time_point(duration_cast<system_clock::duration>(
      date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos}));
}

struct StampCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in its list and made
  // of characters GoogleTest accepts there.
  const char* name;
  // A POSIX TZ string counts westwards, so its sign is the reverse of the printed offset: "CET-1"
  // prints +0100 and "EST5" prints -0500.
  const char* tz;
  system_clock::time_point t;
  const char* want;
};

class Timestamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(Timestamp, Formats) {
  const StampCase& c = GetParam();
  // Has to be in force before the formatting call, because the expected text holds local time,
  // offset and abbreviation.
  ScopedTz tz(c.tz);
  EXPECT_EQ(formatTimestamp(c.t), c.want);
}

// The fraction is cut after its last nonzero digit: 123456700 ns gives ".1234567", while 1 ns
// needs all nine places. West of UTC the date can change too: 03:00 less five hours is 22:00 the
// day before. The case before the epoch lies at -0.75 s, which must split into second -1 plus .25;
// rounding towards zero would land in 1970.
INSTANTIATE_TEST_SUITE_P(
    Zones, Timestamp,
    ::testing::Values(
        StampCase{"ZeroFractionHasNoDot", "CET-1", utc(2016, 3, 7, 8, 5, 3),
                  "2016-03-07 09:05:03 +0100 CET"},
        StampCase{"FractionLosesTrailingZeros", "CET-1", utc(2016, 3, 7, 8, 5, 3, 123456700),
                  "2016-03-07 09:05:03.1234567 +0100 CET"},
        StampCase{"HalfSecond", "CET-1", utc(2016, 3, 7, 8, 5, 3, 500000000),
                  "2016-03-07 09:05:03.5 +0100 CET"},
        StampCase{"NineDigits", "CET-1", utc(2016, 3, 7, 8, 5, 3, 1),
                  "2016-03-07 09:05:03.000000001 +0100 CET"},
        StampCase{"WestOfUtc", "EST5", utc(2016, 3, 7, 3, 0, 0), "2016-03-06 22:00:00 -0500 EST"},
        StampCase{"HalfHourOffset", "IST-5:30", utc(2016, 3, 7, 8, 5, 3),
                  "2016-03-07 13:35:03 +0530 IST"},
        StampCase{"NumericAbbreviation", "<+0530>-5:30", utc(2016, 3, 7, 8, 5, 3),
                  "2016-03-07 13:35:03 +0530 +0530"},
        StampCase{"BeforeTheEpochRoundsDown", "UTC0", utc(1969, 12, 31, 23, 59, 59, 250000000),
                  "1969-12-31 23:59:59.25 +0000 UTC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampZoneData, SummerTimeInBerlin) {
  // A named zone needs the system's zone file, unlike the TZ strings above, which carry their own
  // rules.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
    GTEST_SKIP() << "no tzdata (Europe/Berlin)";
  ScopedTz tz("Europe/Berlin");
  EXPECT_EQ(formatTimestamp(utc(2016, 7, 1, 10, 0, 0, 40000000)),
            "2016-07-01 12:00:00.04 +0200 CEST");
  // The same zone setting must yield the winter offset here, so the offset has to follow the time
  // being formatted.
  EXPECT_EQ(formatTimestamp(utc(2016, 3, 7, 8, 5, 3)), "2016-03-07 09:05:03 +0100 CET");
}

using Recorder = RecordingObserver;

TEST(ActivityLog, OneLineWithCrLfPerCall) {
  ScopedTz tz("CET-1");
  Recorder rec;
  // The fixed clock gives every line the same stamp, so whole lines can be compared.
  ActivityLog log(rec, [] { return utc(2016, 3, 7, 8, 5, 3, 123456700); });
  log.log("Started");
  // An empty message still makes a line, and the blank after the zone stays.
  log.log("");
  log.log("Finished.");
  ASSERT_EQ(rec.lines.size(), 3u);
  EXPECT_EQ(rec.lines[0], "2016-03-07 09:05:03.1234567 +0100 CET Started\r\n");
  EXPECT_EQ(rec.lines[1], "2016-03-07 09:05:03.1234567 +0100 CET \r\n");
  EXPECT_EQ(rec.lines[2], "2016-03-07 09:05:03.1234567 +0100 CET Finished.\r\n");
}

// A name that holds a line break must not start a line of its own: every
// control character comes out as an escape, everything printable unchanged.
struct EscapeCase {
  const char* name;
  // A std::string because a message may hold a NUL byte, which would end a plain C string.
  std::string message;
  std::string shown;
};

class ControlCharacters : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ControlCharacters, AreEscapedInTheLine) {
  const EscapeCase& c = GetParam();
  ScopedTz tz("UTC0");
  Recorder rec;
  ActivityLog log(rec, [] { return utc(2016, 3, 7, 8, 5, 3); });
  log.log(c.message);
  // A raw line feed in the message must not split it into two deliveries.
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "2016-03-07 08:05:03 +0000 UTC " + c.shown + "\r\n");
  EXPECT_EQ(core::escapeControls(c.message), c.shown);
}

// Literals are split where a letter such as 'b' follows a hex escape, since it would be read as
// another hex digit. The explicit length of 11 keeps the bytes from the NUL onwards. Backslashes
// pass through undoubled, so the shown text cannot always be turned back into the message. The
// byte C2 alone decides nothing: C2 85 is escaped, C2 A0 is kept, and so is a C2 that ends the
// message.
INSTANTIATE_TEST_SUITE_P(
    Names, ControlCharacters,
    ::testing::Values(
        EscapeCase{"ForgedLine",
                   "Job send 'a\n2016-03-07 08:05:03 +0000 UTC Job send 'invoice.pdf'",
                   "Job send 'a\\n2016-03-07 08:05:03 +0000 UTC Job send 'invoice.pdf'"},
        EscapeCase{"CarriageReturnAndTab", "a\r\tb", "a\\r\\tb"},
        EscapeCase{"OtherControlBytes",
                   std::string("a\x01"
                               "b\x1b[2Jc\x7f\0d",
                               11),
                   "a\\x01b\\x1b[2Jc\\x7f\\x00d"},
        EscapeCase{"UnicodeLineBreaks",
                   "a\xc2\x85"
                   "b\xe2\x80\xa8"
                   "c\xe2\x80\xa9"
                   "d",
                   "a\\u0085b\\u2028c\\u2029d"},
        EscapeCase{
            "PrintableUtf8Unchanged",
            "Job received '\xc3\xbcml\xc3\xa4ut \xe2\x82\xac \xe6\x97\xa5 \xc2\xa0x \xe2\x80\x94'",
            "Job received '\xc3\xbcml\xc3\xa4ut \xe2\x82\xac \xe6\x97\xa5 \xc2\xa0x \xe2\x80\x94'"},
        EscapeCase{"OrdinaryNamesUnchanged", "Job send 'C:\\in\\a b.txt' [x]",
                   "Job send 'C:\\in\\a b.txt' [x]"},
        EscapeCase{"TruncatedSequencesUnchanged", "end \xc2", "end \xc2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActivityLog, LinesFromManyThreadsKeepCallOrder) {
  ScopedTz tz("UTC0");
  Recorder rec;
  // Each reading of the clock is one nanosecond later, so a line's time
  // stamp tells when its call took its turn.
  std::atomic<std::int64_t> tick{0};
  const auto base = utc(2016, 3, 7, 8, 5, 3);
  // Advancing before use makes the first stamp base + 1 ns.
  ActivityLog log(rec, [&] { return base + nanoseconds(++tick); });
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable changes while threads run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.log("thread " + std::to_string(t));
    });
  }
  // Joining first lets the checks below read the recorder's lines without its mutex.
  for (auto& th : threads) th.join();
  ASSERT_EQ(rec.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (std::size_t i = 0; i < rec.lines.size(); ++i) {
    // Delivery order equals clock order: within one second all stamps share
    // the prefix and the fraction is i+1 nanoseconds.
    std::string want = formatTimestamp(base + nanoseconds(i + 1));
    // The prefix reaches through the zone, so ".00000001 +0000 UTC" cannot match a longer fraction
    // such as ".000000011". The thread number is left unchecked, as the interleaving differs from
    // run to run.
    ASSERT_EQ(rec.lines[i].substr(0, want.size()), want) << "line " << i;
    ASSERT_EQ(rec.lines[i].substr(rec.lines[i].size() - 2), "\r\n");
  }
}

}  // namespace
