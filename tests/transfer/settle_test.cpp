// SPDX-License-Identifier: MIT
#include "transfer/settle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using core::SettleClock;
using core::SettleTracker;
using core::SourceLook;
using Verdict = SettleTracker::Verdict;
using std::chrono::seconds;

// Checks how a tracker decides that a source file has stopped changing, from successive looks at
// its size, time and identity. Every look is handed its own time as an offset from t0, so no test
// sleeps or reads a real clock. The tracker carries state from look to look, so the order of calls
// within a test matters. The table covers one name over time; the tests after it cover a zero
// settle time, replaced or forgotten files, and names dropped between passes.
const SettleClock::time_point t0{seconds(1000)};
constexpr seconds kSettle{10};

// Without a time, mtimeNs is forced to 0 whatever the caller passed. Device and inode are not set
// here; a test that needs them fills them in afterwards.
SourceLook look(std::uint64_t size, std::int64_t mtime, bool hasMtime = true) {
  SourceLook l;
  l.size = size;
  l.hasMtime = hasMtime;
  l.mtimeNs = hasMtime ? mtime : 0;
  return l;
}

// One look after another at the same name; each row gives the look, how
// long after t0 it was taken, and what the tracker must make of it.
struct Step {
  SourceLook seen;
  seconds at;
  Verdict verdict;
  // Counts from the first look at the current state, not the latest one: a change seen at 12 s
  // gives 22 s, and an equal look at 20 s leaves it at 22 s.
  seconds settlesAt;  // after t0
};

struct Sequence {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::vector<Step> steps;
};

class SettleSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(SettleSequence, JudgesEachLookAgainstTheFirstOfItsUnchangedState) {
  SettleTracker tracker;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    const SettleTracker::Judgement j = tracker.look("f", s.seen, t0 + s.at, kSettle);
    EXPECT_EQ(j.verdict, s.verdict) << "look " << i;
    EXPECT_EQ(j.settlesAt, t0 + s.settlesAt) << "look " << i;
  }
}

// The limit is inclusive: a look at exactly 10 s settles. A change outweighs elapsed time, so size
// 9 at 12 s is Changed although 10 s have passed. In the last row the time 7 first appears at 3 s
// without restarting the watch, yet it is what 8 is compared with at 11 s.
INSTANTIATE_TEST_SUITE_P(
    Looks, SettleSequence,
    ::testing::Values(Sequence{"QuietFileSettlesAtTheSecondLookASettleTimeLater",
                               {{look(5, 7), seconds(0), Verdict::Watched, seconds(10)},
                                {look(5, 7), seconds(4), Verdict::Watched, seconds(10)},
                                {look(5, 7), seconds(10), Verdict::Settled, seconds(10)}}},
                      Sequence{"GrowingFileStartsItsWatchAgain",
                               {{look(5, 7), seconds(0), Verdict::Watched, seconds(10)},
                                {look(9, 7), seconds(12), Verdict::Changed, seconds(22)},
                                {look(9, 7), seconds(20), Verdict::Watched, seconds(22)},
                                {look(9, 7), seconds(23), Verdict::Settled, seconds(22)}}},
                      Sequence{"NewTimeAloneIsAChange",
                               {{look(5, 7), seconds(0), Verdict::Watched, seconds(10)},
                                {look(5, 8), seconds(30), Verdict::Changed, seconds(40)}}},
                      Sequence{"WithoutTimesTheSizeDecides",
                               {{look(5, 0, false), seconds(0), Verdict::Watched, seconds(10)},
                                {look(6, 0, false), seconds(10), Verdict::Changed, seconds(20)},
                                {look(6, 0, false), seconds(20), Verdict::Settled, seconds(20)}}},
                      Sequence{"ATimeMissingFromOneLookIsNoChangeAndLaterLooksCompareIt",
                               {{look(5, 0, false), seconds(0), Verdict::Watched, seconds(10)},
                                {look(5, 7), seconds(3), Verdict::Watched, seconds(10)},
                                {look(5, 8), seconds(11), Verdict::Changed, seconds(21)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettleTracker, NoSettleTimeSettlesAtOnceAndRemembersNothing) {
  SettleTracker tracker;
  EXPECT_EQ(tracker.look("f", look(1, 1), t0, seconds(0)).verdict, Verdict::Settled);
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(SettleTracker, AnotherFileUnderTheNameStartsItsWatchAfresh) {
  SourceLook first = look(5, 7);
  first.device = 1;
  first.inode = 42;
  SourceLook replaced = first;
  replaced.inode = 43;
  SettleTracker tracker;
  (void)tracker.look("f", first, t0, kSettle);
  // Size and time are equal and twice the settle time has passed, so the inode alone keeps this
  // from being Settled.
  EXPECT_EQ(tracker.look("f", replaced, t0 + seconds(20), kSettle).verdict, Verdict::Changed);

  // A moved file is forgotten: the next one under its name, even with the
  // same attributes (a server that gives no times), is watched afresh.
  (void)tracker.look("g", look(5, 0, false), t0, kSettle);
  tracker.forget("g");
  // Had the name been remembered, this equal look 20 s later would be Settled; Watched shows that
  // no earlier state was left.
  EXPECT_EQ(tracker.look("g", look(5, 0, false), t0 + seconds(20), kSettle).verdict,
            Verdict::Watched);
}

TEST(SettleTracker, ANameNoLookOfThePreviousPassSawIsForgotten) {
  SettleTracker tracker;
  tracker.startPass();
  (void)tracker.look("stays", look(1, 1), t0, kSettle);
  (void)tracker.look("goes", look(1, 1), t0, kSettle);
  tracker.startPass();
  (void)tracker.look("stays", look(1, 1), t0 + seconds(1), kSettle);
  // The second startPass kept "goes", because the first pass had seen it; missing it in the second
  // pass counts only when the third begins.
  EXPECT_EQ(tracker.size(), 2u);
  tracker.startPass();
  EXPECT_EQ(tracker.size(), 1u);
  // Settling exactly 10 s after t0 shows that neither the look at 1 s nor the new passes restarted
  // the watch.
  EXPECT_EQ(tracker.look("stays", look(1, 1), t0 + seconds(10), kSettle).verdict, Verdict::Settled);
}

}  // namespace
