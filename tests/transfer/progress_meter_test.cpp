// SPDX-License-Identifier: MIT
// The progress meter on a hand-driven clock: which reports reach the
// observer, and the time each says has passed since its file began.
#include "transfer/progress_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::FileProgress;
using core::ProgressMeter;

class Recorder final : public core::RunObserver {
 public:
  void appendLog(const std::string&) override {}
  void clearLog() override {}
  void setRunning(bool) override {}
  void fileProgress(const FileProgress& p) override { reports.push_back(p); }
  std::vector<FileProgress> reports;
};

class ProgressMeterTest : public ::testing::Test {
 protected:
  // The file `file` of `total` bytes copied in `chunks` equal steps of
  // `step` each, reported as the copy loops do: once at 0, once per chunk.
  void copy(const std::string& file, std::uint64_t total, int chunks,
            std::chrono::milliseconds step) {
    meter.report("S", file, 0, total);
    for (int i = 1; i <= chunks; ++i) {
      now += step;
      meter.report("S", file,
                   total * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(chunks),
                   total);
    }
  }
  std::vector<std::uint64_t> doneOf() const {
    std::vector<std::uint64_t> out;
    for (const FileProgress& p : rec.reports) out.push_back(p.bytesDone);
    return out;
  }

  Recorder rec;
  std::chrono::steady_clock::time_point now{1000s};
  ProgressMeter meter{rec, [this] { return now; }};
};

struct LargeFileCase {
  const char* name;
  int chunks;
  std::chrono::milliseconds step;
  std::vector<std::uint64_t> expectedDone;  // of a 1,000-byte file
};

class LargeFileTest : public ProgressMeterTest,
                      public ::testing::WithParamInterface<LargeFileCase> {};

TEST_P(LargeFileTest, ReportsAtMostOnceAGapBesidesFirstAndLast) {
  const LargeFileCase& c = GetParam();
  copy("big", 1000, c.chunks, c.step);
  EXPECT_EQ(doneOf(), c.expectedDone);
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_EQ(rec.reports.back().elapsed, c.step * c.chunks);
  for (const FileProgress& p : rec.reports) {
    EXPECT_EQ(p.setup, "S");
    EXPECT_EQ(p.file, "big");
    EXPECT_EQ(p.bytesTotal, 1000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeFileTest,
                         ::testing::Values(
                             // Ten chunks of 100 ms: the gap of 250 ms lets every third through.
                             LargeFileCase{"FastChunks", 10, 100ms, {0, 300, 600, 900, 1000}},
                             // A chunk exactly one gap long: every one passes.
                             LargeFileCase{"ChunksOfOneGap", 4, 250ms, {0, 250, 500, 750, 1000}},
                             // Chunks faster than the clock can tell: first and last only.
                             LargeFileCase{"FrozenClock", 50, 0ms, {0, 1000}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressMeterTest, ManySmallFilesGiveTheirFirstAndLastOnly) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) copy("f" + std::to_string(i), 4096, 1, 0ms);
  ASSERT_EQ(rec.reports.size(), 2u * kFiles);
  EXPECT_EQ(rec.reports[0].file, "f0");
  EXPECT_EQ(rec.reports[0].bytesDone, 0u);
  EXPECT_EQ(rec.reports[1].bytesDone, 4096u);
  EXPECT_EQ(rec.reports.back().file, "f1999");
}

TEST_F(ProgressMeterTest, AnEmptyFileIsReportedOnce) {
  meter.report("S", "empty", 0, 0);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].bytesTotal, 0u);
}

TEST_F(ProgressMeterTest, TheGapRunsFromTheLastReportOfAnyFile) {
  copy("a", 100, 1, 200ms);  // a's last report at 200 ms
  now += 100ms;
  meter.report("S", "b", 0, 1000);  // first: passes, elapsed restarts
  now += 100ms;
  meter.report("S", "b", 100, 1000);  // 100 ms after b's first: held
  now += 150ms;
  meter.report("S", "b", 200, 1000);  // 250 ms after: passes
  ASSERT_EQ(rec.reports.size(), 4u);
  EXPECT_EQ(rec.reports[2].file, "b");
  EXPECT_EQ(rec.reports[2].elapsed, 0ms);
  EXPECT_EQ(rec.reports[3].bytesDone, 200u);
  EXPECT_EQ(rec.reports[3].elapsed, 250ms);
}

TEST_F(ProgressMeterTest, AFileThatGrewPastItsSizeStillEndsWithAReport) {
  meter.report("S", "g", 0, 100);
  meter.report("S", "g", 150, 100);
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[1].bytesDone, 150u);
}

}  // namespace
