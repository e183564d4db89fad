// SPDX-License-Identifier: MIT
// The store killed at random moments (SIGKILL) while it appends, replaces,
// deletes and compacts: after each kill the file is mended as start-up mends
// it, `quorbelix-kv check` finds no damage, every write the writer reported
// done is there with its value, and no deleted key comes back.
//
// QBX_CRASH_ROUNDS overrides the number of rounds (the compaction test runs
// half as many).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>

#include "kvo/crash_harness.h"

namespace kvo::crash {
namespace {

// The file is compacted between rounds beyond this, so the rounds stay fast.
constexpr std::uintmax_t kCompactBeyond = 32u << 20;

struct Tally {
  int rounds = 0;
  int killedMidWrite = 0;  // a write had begun and not reported back
  int tornTails = 0;       // rounds whose file needed a repair
};

void report(const char* what, const Tally& t, const Model& m) {
  std::cout << what << ": " << t.rounds << " rounds, " << m.completed() << " operations done, "
            << t.killedMidWrite << " kills inside an operation, " << t.tornTails
            << " torn tails cut\n";
}

TEST(StoreCrash, KilledWriterLosesNothingItReported) {
  const std::string dir = scratchDir("crash-ops");
  const std::string file = dir + "/config.kv";
  std::mt19937_64 rng(20261217);
  Model model;
  Tally tally;
  const int total = rounds(200);
  for (int round = 0; round < total && !HasFailure(); ++round) {
    Child child("ops", file, rng(), std::uint64_t(round + 1) * 1'000'000);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitReady()) << "round " << round << ": the writer did not start";
    child.runFor(std::chrono::microseconds(rng() % 80'000));
    child.kill();
    const std::vector<std::string> errors = model.apply(child.lines());
    EXPECT_TRUE(errors.empty()) << "round " << round << ": " << errors.front();
    if (model.pending()) ++tally.killedMidWrite;

    const bool torn = repairAsStartUp(file);
    tally.tornTails += torn;
    std::unique_ptr<Store> store = reopenAndVerify(file, model);
    ASSERT_NE(store, nullptr);
    if (std::filesystem::file_size(file) > kCompactBeyond) {
      ASSERT_FALSE(store->Compact());
      model.verify(*store);
    }
    ++tally.rounds;
    SCOPED_TRACE("round " + std::to_string(round));
  }
  report("writer", tally, model);
  // The rounds prove something only when kills land inside writes.
  EXPECT_GT(tally.killedMidWrite, tally.rounds / 8);
  std::filesystem::remove_all(dir);
}

TEST(StoreCrash, KilledCompactionLeavesTheDataFileWhole) {
  const std::string dir = scratchDir("crash-compact");
  const std::string file = dir + "/config.kv";
  std::mt19937_64 rng(17122026);
  Model model;
  Tally tally;
  int killedMidCompaction = 0;
  const int total = rounds(200) / 2;
  // The rounds prove something only when kills land inside compactions, and
  // how long a compaction lasts is the machine's speed (a loaded sanitizer
  // build landed 21 of 300 blind kills there). So every other round aims:
  // it waits for a compaction to begin and kills within `aim` of that;
  // `aim` follows the compactions' length here, shorter after a kill that
  // came too late, longer after one that came in time. The other rounds
  // kill at a drawn moment, wherever the child is.
  const auto enoughInCompaction = [&] { return killedMidCompaction > tally.rounds / 10; };
  std::chrono::microseconds aim(50'000);
  for (int round = 0;
       (round < total || (!enoughInCompaction() && round < 3 * total)) && !HasFailure(); ++round) {
    Child child("compact", file, rng(), std::uint64_t(round + 1) * 1'000'000);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitReady()) << "round " << round << ": the writer did not start";
    const bool aimed = round % 2 == 1;
    if (aimed) {
      ASSERT_TRUE(child.waitForLine("BEGIN COMPACT", 60'000))
          << "round " << round << ": no compaction began";
      child.runFor(std::chrono::microseconds(rng() % (aim.count() + 1)));
    } else {
      child.runFor(std::chrono::microseconds(rng() % 300'000));
    }
    child.kill();
    const std::vector<std::string> errors = model.apply(child.lines());
    EXPECT_TRUE(errors.empty()) << "round " << round << ": " << errors.front();
    const bool inCompaction = model.pending() && model.pending()->key.empty();
    killedMidCompaction += inCompaction;
    if (aimed) aim = inCompaction ? aim * 5 / 4 : std::max(aim / 2, std::chrono::microseconds(500));
    if (model.pending()) ++tally.killedMidWrite;

    if (inCompaction) {
      // A compaction replaces the file in one step: whatever moment it died
      // at, the data file is one whole file, the old or the new.
      std::string out;
      EXPECT_EQ(kvCheck(file, out), 0) << "round " << round << ", before any repair:\n" << out;
    }
    tally.tornTails += repairAsStartUp(file);
    std::unique_ptr<Store> store = reopenAndVerify(file, model);
    ASSERT_NE(store, nullptr);
    ++tally.rounds;
  }
  report("compaction", tally, model);
  std::cout << "kills inside a compaction: " << killedMidCompaction << "\n";
  EXPECT_TRUE(enoughInCompaction()) << killedMidCompaction << " of " << tally.rounds;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvo::crash
