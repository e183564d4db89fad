// SPDX-License-Identifier: MIT
// Compaction: thresholds, what survives, durability of the swap, and the
// lock that keeps it away from a file another store has open.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "kvo/file.h"
#include "kvo/repair.h"
#include "kvo/store_fixture.h"
#include "support/child_process.h"

namespace kvo::testing {
namespace {

class CompactionTest : public StoreFixture {
 protected:
  // Every record of the file, front to back.
  std::vector<std::pair<record::Header, std::string>> records() const {
    std::vector<std::pair<record::Header, std::string>> out;
    const std::string b = bytes();
    for (std::size_t at = 0; at < b.size();) {
      record::Header h = record::decodeHeader(b.data() + at);
      out.emplace_back(h, b.substr(at + 16, static_cast<std::size_t>(h.klen)));
      at += 16 + static_cast<std::size_t>(h.klen) + static_cast<std::size_t>(h.vlen);
    }
    return out;
  }
};

struct ThresholdCase {
  const char* name;
  int records;
  int live;
  bool compacts;
};

class AutoCompactThreshold : public CompactionTest,
                             public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(AutoCompactThreshold, ActsOnlyAboveBothLimits) {
  const ThresholdCase& c = GetParam();
  // Dead records: pairs of a value and its deletion marker for one key.
  std::string all;
  for (int i = 0; i < c.live; ++i) all += record::assemble("live" + std::to_string(i), "1", 0);
  for (int i = c.live; i < c.records; ++i) all += record::assemble("dead", "", 0);
  setBytes(all);

  auto s = open();
  ASSERT_EQ(s->CapKeys, c.records);
  ASSERT_EQ(s->LenKeys, c.live);
  const std::int64_t before = fileSize();
  ASSERT_TRUE(s->AutoCompact().isOk());
  if (c.compacts) {
    EXPECT_LT(fileSize(), before);
    EXPECT_EQ(s->CapKeys, c.live);
    EXPECT_EQ(s->FillRatio, 1.0);
  } else {
    EXPECT_EQ(fileSize(), before);
    EXPECT_EQ(s->CapKeys, c.records);
  }
  EXPECT_EQ(s->LenKeys, c.live);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoCompactThreshold,
    ::testing::Values(ThresholdCase{"Exactly1000RecordsIsNotEnough", 1000, 1, false},
                      ThresholdCase{"Records1001AreEnough", 1001, 1, true},
                      ThresholdCase{"FillRatio0119Compacts", 2000, 238, true},
                      ThresholdCase{"FillRatioExactly012DoesNot", 2000, 240, false},
                      ThresholdCase{"EmptyFileDoesNot", 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompactionTest, ThresholdsAreTheSettingsOfThePackage) {
  EXPECT_EQ(MinCapKeys, 1000);
  EXPECT_EQ(AutoCompactRatio, 0.12);
  std::string all;
  for (int i = 0; i < 20; ++i) all += record::assemble("k", std::to_string(i), 0);
  setBytes(all);
  auto s = open();
  const std::int32_t savedMin = MinCapKeys;
  const double savedRatio = AutoCompactRatio;
  MinCapKeys = 10;
  AutoCompactRatio = 0.5;
  Error e = s->AutoCompact();
  MinCapKeys = savedMin;
  AutoCompactRatio = savedRatio;
  ASSERT_TRUE(e.isOk()) << e.message();
  EXPECT_EQ(s->CapKeys, 1);
}

TEST_F(CompactionTest, AllKeysDeletedLeavesAnEmptyFile) {
  auto s = open();
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s->Put(k, Item{}).isOk());
  ASSERT_TRUE(s->DeleteAll("").isOk());
  ASSERT_TRUE(s->Compact().isOk());
  EXPECT_EQ(fileSize(), 0);
  EXPECT_EQ(s->CapKeys, 0);
  EXPECT_EQ(s->FillRatio, 1.0);
  s->Close();
  auto again = open();
  EXPECT_EQ(again->CapKeys, 0);
  EXPECT_EQ(again->FillRatio, 1.0);
}

TEST_F(CompactionTest, KeepsOneRecordWithTheLastValue) {
  auto s = open();
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(s->Put("k", Item{"v", i, false}).isOk());
  ASSERT_TRUE(s->Put("gone", Item{}).isOk());
  ASSERT_TRUE(s->Delete("gone").isOk());
  ASSERT_TRUE(s->Compact().isOk());

  EXPECT_EQ(bytes(), record::assemble("k", R"({"Name":"v","Port":50,"On":false})", 0));
  EXPECT_EQ(s->CapKeys, 1);
  EXPECT_EQ(s->LenKeys, 1);
  EXPECT_EQ(s->FillRatio, 1.0);
  // The store works on the new file at once.
  Item item;
  ASSERT_TRUE(s->Get("k", item).isOk());
  EXPECT_EQ(item.Port, 50);
  ASSERT_TRUE(s->Put("n", Item{"new", 1, false}).isOk());
  s->Close();
  auto again = open();
  EXPECT_TRUE(again->Exist("n"));
  EXPECT_FALSE(again->Exist("gone"));
}

TEST_F(CompactionTest, CarriesTheExpiryDayOver) {
  const std::int32_t today = dayNumber();
  auto s = open();
  ASSERT_TRUE(s->PutForDays("soon", Item{}, 3).isOk());
  ASSERT_TRUE(s->Put("always", Item{}).isOk());
  // Expired after this store loaded: still readable here, but dead.
  ASSERT_TRUE(s->PutForDays("past", Item{}, -1).isOk());
  ASSERT_TRUE(s->Compact().isOk());

  std::map<std::string, std::int32_t> expiry;
  for (const auto& [h, key] : records()) expiry[key] = h.expire;
  EXPECT_EQ(expiry, (std::map<std::string, std::int32_t>{{"always", 0}, {"soon", today + 3}}));
  EXPECT_EQ(s->CapKeys, 2);

  // And compacting again keeps it still.
  ASSERT_TRUE(s->Compact().isOk());
  for (const auto& [h, key] : records()) {
    if (key == "soon") {
      EXPECT_EQ(h.expire, today + 3);
    }
  }
}

TEST_F(CompactionTest, StaleCopyFileIsIgnored) {
  // Left by an interrupted compaction: it still holds a key deleted since.
  {
    std::ofstream stale(path() + "~", std::ios::binary);
    stale << record::assemble("ghost", "1", 0);
  }
  auto s = open();
  ASSERT_TRUE(s->Put("real", Item{}).isOk());
  ASSERT_TRUE(s->Compact().isOk());
  EXPECT_FALSE(s->Exist("ghost"));
  EXPECT_EQ(s->CapKeys, 1);
  s->Close();
  EXPECT_FALSE(open()->Exist("ghost"));
  EXPECT_FALSE(fileExists(path() + "~"));
}

TEST_F(CompactionTest, RefusedWhileAnotherStoreHasTheFileOpen) {
  auto s = open();
  ASSERT_TRUE(s->Put("a", Item{}).isOk());
  ASSERT_TRUE(s->Put("a", Item{"again", 0, false}).isOk());
  auto other = open();
  const std::string before = bytes();

  Error e = s->Compact();
  EXPECT_EQ(e.code(), Error::Code::InUse);
  EXPECT_EQ(e.message(), "data file is in use");
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fileExists(path() + "~"));

  // Both stores go on working, and a third can still open the file.
  ASSERT_TRUE(s->Put("b", Item{}).isOk());
  EXPECT_TRUE(other->Exist("a"));
  EXPECT_TRUE(open()->Exist("b"));

  other->Close();
  ASSERT_TRUE(s->Compact().isOk());
  EXPECT_EQ(s->CapKeys, 2);
}

TEST_F(CompactionTest, FailedCopyLeavesTheDataFileAndTheStoreAsTheyWere) {
  auto s = open();
  ASSERT_TRUE(s->Put("a", Item{}).isOk());
  ASSERT_TRUE(s->Put("a", Item{"again", 0, false}).isOk());
  const std::string before = bytes();
  // The copy can't be created where a folder has its name.
  std::filesystem::create_directory(path() + "~");

  Error e = s->Compact();
  EXPECT_EQ(e.code(), Error::Code::Io);
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(s->Exist("a"));
  ASSERT_TRUE(s->Put("b", Item{}).isOk());
  // The store is back to its shared lock: others can open the file.
  EXPECT_TRUE(open()->Exist("b"));

  std::filesystem::remove(path() + "~");
  ASSERT_TRUE(s->Compact().isOk());
  EXPECT_EQ(s->CapKeys, 2);
}

TEST_F(CompactionTest, CompactedFileIsOwnerReadWriteOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no mode bits: the user's folder's access list keeps others out";
#endif
  auto s = open();
  ASSERT_TRUE(s->Put("a", Item{}).isOk());
  ASSERT_TRUE(s->Compact().isOk());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CompactionTest, RefusedOnADamagedTailWhichOnlyRepairCuts) {
  appendRecord("a", "1");
  appendBytes("\x01\x02\x03");
  const std::string before = bytes();
  Error loadError;
  auto s = open(&loadError);
  ASSERT_TRUE(s->tailDamaged());
  Error e = s->Compact();
  EXPECT_EQ(e.code(), Error::Code::Format);
  EXPECT_EQ(e.message(),
            "kvo: the data file ends in a damaged record after offset 18; repair it before "
            "compacting");
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(s->Exist("a"));
  // Back to the shared lock: another store can open the file.
  Error otherError;
  EXPECT_TRUE(open(&otherError)->Exist("a"));
}

struct FlippedByteCase {
  const char* name;
  std::size_t offsetInRecord;  // of the byte flipped in the record of "b"
};

class CompactionOfADamagedRecord : public CompactionTest,
                                   public ::testing::WithParamInterface<FlippedByteCase> {};

// A flipped byte that loading does not notice (it reads no checksum) must
// not be given a fresh checksum by the copy, nor dropped with it.
TEST_P(CompactionOfADamagedRecord, IsRefusedNamingTheRecordAndChangesNothing) {
  appendRecord("a", "1");
  const std::size_t bAt = bytes().size();
  appendRecord("b", R"({"Name":"b"})");
  appendRecord("a", "2");  // a dead record, so that a copy would differ
  corruptByte(bAt + GetParam().offsetInRecord);
  const std::string before = bytes();

  auto s = open();
  Error e = s->Compact();
  EXPECT_EQ(e.code(), Error::Code::Format);
  EXPECT_NE(e.message().find("checksum mismatch"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("at offset " + std::to_string(bAt)), std::string::npos) << e.message();
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fileExists(path() + "~"));
  EXPECT_TRUE(s->Exist("a"));
  // Back to the shared lock: another store can open the file.
  EXPECT_TRUE(open()->Exist("a"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionOfADamagedRecord,
    ::testing::Values(FlippedByteCase{"Checksum", 1}, FlippedByteCase{"Key", 16},
                      FlippedByteCase{"Value", 20},
                      // The record turns expired: loading drops it, the copy would too.
                      FlippedByteCase{"ExpiryDay", 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompactionTest, KeepsWhatAnotherStoreAppendedSinceTheLoad) {
  auto s = open();
  ASSERT_TRUE(s->Put("mine", Item{}).isOk());
  {
    auto other = open();
    ASSERT_TRUE(other->Put("theirs", Item{"theirs", 1, false}).isOk());
    ASSERT_TRUE(other->Delete("mine").isOk());
  }
  ASSERT_TRUE(s->Compact().isOk());
  EXPECT_EQ(bytes(), record::assemble("theirs", R"({"Name":"theirs","Port":1,"On":false})", 0));
  EXPECT_TRUE(s->Exist("theirs"));
  EXPECT_FALSE(s->Exist("mine"));
}

TEST_F(CompactionTest, StoreOpenedAfterCompactionReadsTheNewFile) {
  auto s = open();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->Put("k", Item{"v", i, false}).isOk());
  ASSERT_TRUE(s->Compact().isOk());
  auto other = open();
  EXPECT_EQ(other->CapKeys, 1);
  Item item;
  ASSERT_TRUE(other->Get("k", item).isOk());
  EXPECT_EQ(item.Port, 9);
}

// Another process whose store opens the file, appends and closes while a
// compaction or a repair moves its new file into place. Where an open file
// cannot be replaced (Windows), the old file is let go of before the move,
// and an append that landed in it in that moment would be replaced with it.
// The other store must instead wait and append to the new file.
struct ReplaceCase {
  const char* name;
  bool repair;  // Repair of damage before the last record, else Compact
};

class AppendWhileTheFileIsReplaced : public CompactionTest,
                                     public ::testing::WithParamInterface<ReplaceCase> {
 protected:
  void TearDown() override {
    platform::beforeReplaceForTesting = nullptr;
    CompactionTest::TearDown();
  }
};

TEST_P(AppendWhileTheFileIsReplaced, IsKept) {
  using namespace std::chrono;
  // How long the other program takes here to store a value, on a file of its
  // own: inside the move it is given several times that to finish.
  milliseconds allowance{};
  {
    qbx::test::ChildProcess timed;
    const auto began = steady_clock::now();
    ASSERT_TRUE(timed.start(QBX_KV_TOOL, {path() + "-timing", "put", "k", "1"}));
    int code = -1;
    ASSERT_TRUE(timed.waitFor(seconds(120), code));
    ASSERT_EQ(code, 0);
    allowance = std::max<milliseconds>(
        seconds(2), 5 * duration_cast<milliseconds>(steady_clock::now() - began));
  }

  appendRecord("a", "1");
  appendRecord("a", "2");  // dead: compaction has something to drop
  if (GetParam().repair) {
    const std::size_t bAt = bytes().size();
    appendRecord("b", "3");
    appendRecord("c", "4");
    corruptByte(bAt + 1);  // b's checksum: damage before the last record
  }

  qbx::test::ChildProcess other;
  bool moved = false;
  platform::beforeReplaceForTesting = [&] {
    moved = true;
    ASSERT_TRUE(other.start(QBX_KV_TOOL, {path(), "put", "theirs", "7"}));
    int code = -1;
    (void)other.waitFor(allowance, code);
  };
  if (GetParam().repair) {
    RepairReport report;
    Error e = Repair(path(), report);
    ASSERT_TRUE(e.isOk()) << e.message();
    EXPECT_TRUE(report.cut);
  } else {
    auto s = open();
    Error e = s->Compact();
    ASSERT_TRUE(e.isOk()) << e.message();
  }
  platform::beforeReplaceForTesting = nullptr;
  ASSERT_TRUE(moved);

  int code = -1;
  ASSERT_TRUE(other.waitFor(seconds(120), code));
  EXPECT_EQ(code, 0);
  auto after = open();
  EXPECT_TRUE(after->Exist("theirs"));
  EXPECT_TRUE(after->Exist("a"));
  if (GetParam().repair) {
    EXPECT_TRUE(after->Exist("c"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendWhileTheFileIsReplaced,
                         ::testing::Values(ReplaceCase{"Compaction", false},
                                           ReplaceCase{"Repair", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvo::testing
