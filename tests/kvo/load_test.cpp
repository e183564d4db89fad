// SPDX-License-Identifier: MIT
// Damaged data files: torn tails, impossible lengths, and their repair.

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "kvo/file.h"
#include "kvo/repair.h"
#include "kvo/store_fixture.h"

namespace kvo::testing {
namespace {

// Checks how a store loads a damaged data file and how Repair() mends one. There are two kinds of
// damage: a torn tail, where the last record is cut short (tailDamaged), and damage before the
// last record (damagedInside). Either way the sound records load, while writes are refused and the
// file stays as it is. The tests append raw records, break some bytes, open a store and compare.
// Repair() needs the file closed by then; with TornTailOnly it cuts only torn tails, and otherwise
// it also drops damaged records further in.
constexpr std::string_view kValue = R"({"Name":"a","Port":1,"On":true})";

class DamagedFile : public StoreFixture {
 protected:
  // Two whole records: "a" twice (the second wins) and "b".
  void writeWholeRecords() {
    appendRecord("a", R"({"Name":"first"})");
    appendRecord("b", kValue);
    appendRecord("a", R"({"Name":"second"})");
    // Taken before any damage is added: this is the offset that refusal messages name and the size
    // Repair() must cut back to.
    wholeSize_ = fileSize();
  }

  // The store loaded every whole record, refuses to append, and left the
  // file as it was.
  void expectWholeRecordsLoadedAndAppendsRefused(Store& s) {
    EXPECT_TRUE(s.tailDamaged());
    // Three records were read, but "a" occurs twice, so there are two distinct keys.
    EXPECT_EQ(s.CapKeys, 3);
    EXPECT_EQ(s.LenKeys, 2);
    Item item;
    ASSERT_TRUE(s.Get("a", item).isOk());
    EXPECT_EQ(item.Name, "second");

    const std::string before = bytes();
    // The four calls all run while the list is built, before the first check. The comparison of
    // bytes after the loop therefore covers them together.
    for (Error e : {s.Put("c", Item{}), s.Delete("a"), s.putRaw("c", "1"), s.DeleteAll("")}) {
      EXPECT_EQ(e.code(), Error::Code::Format);
      EXPECT_NE(e.message().find("damaged record after offset " + std::to_string(wholeSize_)),
                std::string::npos)
          << e.message();
    }
    EXPECT_EQ(bytes(), before);
    // The refused deletions must not have removed the key from memory either.
    EXPECT_TRUE(s.Exist("a"));
  }

  // File size up to the end of the last whole record, set by writeWholeRecords().
  std::int64_t wholeSize_ = 0;
};

struct TornCase {
  const char* name;
  std::string tail;   // bytes after the whole records
  const char* error;  // the loading error, "" for none
};

class TornTail : public DamagedFile, public ::testing::WithParamInterface<TornCase> {};

TEST_P(TornTail, EarlierRecordsLoadAndNothingIsAppendedAfterTheDamage) {
  writeWholeRecords();
  appendBytes(GetParam().tail);
  Error e;
  auto s = open(&e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.message(), GetParam().error);
  // A case with an empty message loads without an error, yet the tail must still count as damaged,
  // which the shared check below verifies.
  if (*GetParam().error) {
    EXPECT_EQ(e.code(), Error::Code::Format);
  }
  expectWholeRecordsLoadedAndAppendsRefused(*s);
}

// The number after "got" is what is left of the file for that part. KeyCutShort has a 16-byte
// header asking for 10 key bytes and 4 following it; in HugeValueLength the key takes the "a" of
// "ab", leaving 1 byte of value. The huge lengths must be compared with the file size before
// memory is set aside for them.
const TornCase kTornCases[] = {
    {"FiveStrayBytes", "\x01\x02\x03\x04\x05", "Invalid header size. Expected 16 got 5 bytes"},
    {"FifteenBytesOfAHeader", rawHeader(0, 1, 1).substr(0, 15),
     "Invalid header size. Expected 16 got 15 bytes"},
    {"HeaderWithNoKeyByteIsNoError", rawHeader(0, 3, 7), ""},
    {"KeyCutShort", rawHeader(0, 10, 2) + "abcd", "Invalid key size. Expected 10 got 4 bytes"},
    {"ValueRunsPastTheEnd", rawHeader(0, 1, 7) + "b" + "{\"x",
     "Invalid value size. Expected 7 got 3 bytes"},
    {"EmptyKeyValueRunsPastTheEnd", rawHeader(0, 0, 4),
     "Invalid value size. Expected 4 got 0 bytes"},
    {"HugeKeyLengthIsCheckedBeforeAllocation", rawHeader(0, 0x7fffffff, 1) + "ab",
     "Invalid key size. Expected 2147483647 got 2 bytes"},
    {"HugeValueLength", rawHeader(0, 1, 0x7fffffff) + "ab",
     "Invalid value size. Expected 2147483647 got 1 bytes"},
};

// gtest builds test names from these and takes only letters, digits and underscores, hence names
// without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, TornTail, ::testing::ValuesIn(kTornCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DamagedFile, TornValueDoesNotReplaceTheKeysOlderValue) {
  writeWholeRecords();
  // A newer record of "b" whose value was cut short by a crash.
  appendBytes(record::assemble("b", R"({"Name":"newer"})", 0).substr(0, 16 + 1 + 5));
  Error e;
  auto s = open(&e);
  // The cut keeps the header, the one-byte key and 5 of the 16 value bytes. The header and key of
  // the newer record are whole, so only the value's length tells that it must not count.
  EXPECT_EQ(e.message(), "Invalid value size. Expected 16 got 5 bytes");
  Item item;
  ASSERT_TRUE(s->Get("b", item).isOk());
  // This is the name in kValue, the older record of "b": a key moves to a newer record only when
  // that record is whole.
  EXPECT_EQ(item.Name, "a");
  expectWholeRecordsLoadedAndAppendsRefused(*s);
}

struct BadLengthCase {
  const char* name;
  std::int32_t klen, vlen;
};

class NegativeLength : public DamagedFile, public ::testing::WithParamInterface<BadLengthCase> {};

// No torn append has negative lengths, so this is damage before the last
// record: what follows it is looked for and loaded, and nothing is appended.
TEST_P(NegativeLength, IsDamageBeforeTheLastRecordAndTheRecordsAfterItLoad) {
  writeWholeRecords();
  // Plenty of bytes follow, so only the sign can stop the record.
  appendBytes(rawHeader(0, GetParam().klen, GetParam().vlen) + std::string(64, 'x'));
  // To reach this record, loading must get past a header it cannot use and 64 filler bytes that
  // belong to no record.
  appendRecord("late", kValue);
  const std::string before = bytes();
  Error e;
  auto s = open(&e);
  EXPECT_EQ(e.code(), Error::Code::Format);
  EXPECT_NE(e.message().find("impossible record lengths at offset " + std::to_string(wholeSize_) +
                             " (key " + std::to_string(GetParam().klen) + ", value " +
                             std::to_string(GetParam().vlen) + ")"),
            std::string::npos)
      << e.message();
  EXPECT_TRUE(s->Exist("late"));
  EXPECT_TRUE(s->damagedInside());
  // The two kinds exclude each other here: a sound record after the damage means that it is no
  // torn tail.
  EXPECT_FALSE(s->tailDamaged());
  EXPECT_EQ(s->Put("c", Item{}).code(), Error::Code::Format);
  EXPECT_EQ(bytes(), before);
}

// Both lengths at their minimum would overflow if they were added as 32-bit numbers, so this case
// also guards the order of the checks.
INSTANTIATE_TEST_SUITE_P(Cases, NegativeLength,
                         ::testing::Values(BadLengthCase{"NegativeKey", -1, 4},
                                           BadLengthCase{"NegativeValue", 1, -1},
                                           BadLengthCase{"MostNegative", INT32_MIN, INT32_MIN}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Damage before the last record ----------------------------------------------
//
// Five setups, one record each. A crash can only cut the last record short;
// a flipped bit anywhere else must never make the records after it vanish.

class FiveRecords : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Names and values differ by one digit, so the records are equally long: 16 header bytes, 2 of
    // key and 18 of value. They start at 0, 36, 72, 108 and 144, and the file ends at 180.
    for (int i = 1; i <= 5; ++i) {
      starts_.push_back(static_cast<std::int64_t>(bytes().size()));
      appendRecord(name(i), R"({"Name":"setup )" + std::to_string(i) + R"("})");
    }
    starts_.push_back(fileSize());
  }
  static std::string name(int i) { return "s" + std::to_string(i); }
  // Where record i (1..5) starts; start(6) is the end of the file.
  std::int64_t start(int i) const { return starts_.at(static_cast<std::size_t>(i - 1)); }
  // The offset counts from the start of the file. One bit is toggled and the length stays the
  // same, so the later records do not move.
  void flipBit(std::int64_t offset, int bit) const {
    std::string b = bytes();
    b.at(static_cast<std::size_t>(offset)) ^= static_cast<char>(1 << bit);
    setBytes(b);
  }
  // Which of the five setups the store holds, as "1.345".
  static std::string present(Store& s) {
    std::string out;
    // A dot marks a missing record and keeps the others in their place, so "1.345" lacks s2.
    for (int i = 1; i <= 5; ++i) out += s.Exist(name(i)) ? static_cast<char>('0' + i) : '.';
    return out;
  }

  // Six offsets: the five record starts and the end of the file.
  std::vector<std::int64_t> starts_;
};

struct InsideCase {
  const char* name;
  int record;        // the damaged record, 1..5
  int byteInRecord;  // the byte whose bit flips
  int bit;
  bool tornTailAfter;  // and the file ends in a torn append as well
  const char* present;
};

class DamageBeforeTheLastRecord : public FiveRecords,
                                  public ::testing::WithParamInterface<InsideCase> {};

TEST_P(DamageBeforeTheLastRecord, LoadsWhatIsSoundRefusesAppendsAndKeepsTheFile) {
  const InsideCase& c = GetParam();
  // Lengths are stored with the high byte first. Byte 11 bit 0 therefore turns a key length of 2
  // into 3, byte 8 bit 6 adds 2^30, and byte 12 bit 7 makes the value length negative. A flip at
  // byte 20 leaves the lengths alone and changes a value byte, which the checksum must catch.
  flipBit(start(c.record) + c.byteInRecord, c.bit);
  // Keeps 25 of the 32 bytes: header, key and 7 of the 14 value bytes. With both kinds of damage
  // in one file the inside damage decides, so tailDamaged() stays false below.
  if (c.tornTailAfter) appendBytes(record::assemble("s6", R"({"Name":"six"})", 0).substr(0, 25));
  const std::string before = bytes();

  Error e;
  auto s = open(&e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(present(*s), c.present);
  EXPECT_EQ(e.code(), Error::Code::Format);
  EXPECT_NE(e.message().find("before its last record"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("offset " + std::to_string(start(c.record))), std::string::npos)
      << e.message();
  EXPECT_TRUE(s->damagedInside());
  EXPECT_FALSE(s->tailDamaged());
  for (Error w : {s->Put("new", Item{}), s->Delete("s1"), s->putRaw("new", "1")}) {
    EXPECT_EQ(w.code(), Error::Code::Format);
    EXPECT_NE(w.message().find("damaged at offset " + std::to_string(start(c.record))),
              std::string::npos)
        << w.message();
  }
  EXPECT_EQ(s->Compact().code(), Error::Code::Format);
  // Repair() refuses a file that a store still has open.
  s->Close();

  // What start-up does: a torn tail only is cut; this file stays as it is.
  RepairReport report;
  ASSERT_TRUE(Repair(path(), report, RepairScope::TornTailOnly).isOk());
  // Success with cut unset: the damage is reported, but this scope leaves it alone, and no copy is
  // made since nothing is changed.
  EXPECT_FALSE(report.cut);
  EXPECT_TRUE(report.insideDamage);
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fileExists(path() + ".damaged"));
}

// Byte 8 starts klen, byte 12 vlen, byte 16 the key.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamageBeforeTheLastRecord,
    ::testing::Values(InsideCase{"SecondKeyLengthRunsPastTheEnd", 2, 8, 6, false, "1.345"},
                      InsideCase{"SecondKeyLengthOneLonger", 2, 11, 0, false, "1.345"},
                      InsideCase{"SecondValueLengthNegative", 2, 12, 7, false, "1.345"},
                      InsideCase{"FourthValueLengthRunsPastTheEnd", 4, 13, 3, false, "123.5"},
                      InsideCase{"SecondValueFlippedThenATornTail", 2, 20, 1, true, "1.345"},
                      InsideCase{"FirstChecksumFlippedThenATornTail", 1, 0, 0, true, ".2345"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every single flipped bit in a record that is not the last: whatever loading
// makes of that record, the records after it stay, and start-up's repair
// never cuts the file.
TEST_F(FiveRecords, NoFlippedBitBeforeTheLastRecordIsTakenForATornTail) {
  const std::string sound = bytes();
  // Covers all 36 bytes of the second record, header, key and value, with a low, a middle and a
  // high bit of each.
  for (std::int64_t at = start(2); at < start(3); ++at) {
    for (int bit : {0, 3, 7}) {
      SCOPED_TRACE("offset " + std::to_string(at) + " bit " + std::to_string(bit));
      // Starts again from the sound file, so that flips do not add up over the rounds.
      setBytes(sound);
      flipBit(at, bit);
      const std::string flipped = bytes();
      {
        // The inner block closes the store before Repair() runs.
        Error e;
        auto s = open(&e);
        ASSERT_NE(s, nullptr);
        // Skips the first two marks: s1 is checked on its own below, and s2 is left open because
        // the test makes no claim about the damaged record.
        EXPECT_EQ(present(*s).substr(2), "345");
        EXPECT_TRUE(s->Exist("s1"));
        EXPECT_FALSE(s->tailDamaged());
      }
      RepairReport report;
      ASSERT_TRUE(Repair(path(), report, RepairScope::TornTailOnly).isOk());
      EXPECT_FALSE(report.cut);
      EXPECT_EQ(bytes(), flipped);
    }
  }
}

// The other side: every cut inside the last record is a torn tail, which
// start-up cuts back to the four whole records.
TEST_F(FiveRecords, EveryCutInsideTheLastRecordIsATornTail) {
  const std::string sound = bytes();
  // From one byte of the last record to one byte short of it, which is 145 to 179. At 144 the file
  // would simply hold four whole records.
  for (std::int64_t length = start(5) + 1; length < start(6); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    setBytes(sound.substr(0, static_cast<std::size_t>(length)));
    {
      Error e;
      auto s = open(&e);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(present(*s), "1234.");
      EXPECT_TRUE(s->tailDamaged());
      EXPECT_FALSE(s->damagedInside());
    }
    RepairReport report;
    ASSERT_TRUE(Repair(path(), report, RepairScope::TornTailOnly).isOk());
    EXPECT_TRUE(report.cut);
    EXPECT_FALSE(report.insideDamage);
    EXPECT_EQ(bytes(), sound.substr(0, static_cast<std::size_t>(start(5))));
    // Frees the name of the copy, so the next round does not have to move on to a numbered one.
    std::filesystem::remove(report.copyPath);
  }
}

TEST_F(FiveRecords, RepairRewritesTheFileWithItsSoundRecords) {
  const std::string sound = bytes();
  flipBit(start(2) + 8, 6);  // the second record's key length runs past the end
  const std::string damaged = bytes();

  RepairReport report;
  // Without a scope, Repair() also mends damage before the last record, which TornTailOnly leaves
  // as it is.
  ASSERT_TRUE(Repair(path(), report).isOk());
  EXPECT_TRUE(report.cut);
  EXPECT_TRUE(report.insideDamage);
  EXPECT_EQ(bytesOf(report.copyPath), damaged);
  // The sound records keep their exact bytes and order; just the 36 bytes of the second one are
  // gone, leaving 144.
  const std::string kept = sound.substr(0, static_cast<std::size_t>(start(2))) +
                           sound.substr(static_cast<std::size_t>(start(3)));
  EXPECT_EQ(bytes(), kept);
  EXPECT_EQ(report.keptSize, static_cast<std::int64_t>(kept.size()));
  // No file under this name may be left next to the repaired one.
  EXPECT_FALSE(fileExists(path() + "~"));

  auto s = open();
  EXPECT_EQ(present(*s), "1.345");
  EXPECT_FALSE(s->damagedInside());
  // The mended file takes appends again, and the lost key can be stored anew.
  EXPECT_TRUE(s->Put("s2", Item{"again", 0, false}).isOk());
}

TEST_F(DamagedFile, WholeRecordsAtTheEndAreNoDamage) {
  writeWholeRecords();
  appendRecord("", "");  // a deletion marker of the empty key: 16 bytes, whole
  auto s = open();
  EXPECT_FALSE(s->tailDamaged());
  EXPECT_TRUE(s->Put("c", Item{}).isOk());
}

TEST_F(DamagedFile, ValueShortenedAfterLoadingIsAReadError) {
  appendRecord("k", "{\"x\":1}");
  auto s = open();
  // The store has already loaded the 7-byte value; cutting 4 bytes leaves it 3, which shows only
  // when the value is read.
  shrinkBy(4);
  std::string out;
  Error e = s->GetBytes("k", out);
  EXPECT_EQ(e.message(), "Expected 7 bytes got 3");
  // GetBytes() hands over the bytes it did get along with the error, so a caller must look at the
  // result before using them. Get() leaves the item alone instead.
  EXPECT_EQ(out, "{\"x");
  Item item{"keep", 0, false};
  EXPECT_EQ(s->Get("k", item).message(), "Expected 7 bytes got 3");
  EXPECT_EQ(item.Name, "keep");
}

TEST_F(DamagedFile, StoreDoesNotAppendAfterAnotherStoreGrewTheFile) {
  // Both stores load the file at the same size, so each has its own idea of where it ends.
  auto first = open();
  auto second = open();
  ASSERT_TRUE(second->Put("mine", Item{"second", 0, false}).isOk());
  const std::string before = bytes();

  // Writing at the end that the first store remembers would land on the record the second one
  // added. The code is Failed and not Format, because the file itself is sound.
  Error e = first->Put("k", Item{});
  EXPECT_EQ(e.code(), Error::Code::Failed);
  EXPECT_NE(e.message().find("changed since it was loaded"), std::string::npos) << e.message();
  EXPECT_EQ(bytes(), before);
  // A refused Put() must not leave the key in memory either.
  EXPECT_FALSE(first->Exist("k"));

  // A fresh load sees everything and appends at the true end.
  first->Close();
  auto third = open();
  ASSERT_TRUE(third->Put("k", Item{"third", 0, false}).isOk());
  second->Close();
  third->Close();
  auto check = open();
  Item item;
  ASSERT_TRUE(check->Get("mine", item).isOk());
  EXPECT_EQ(item.Name, "second");
  ASSERT_TRUE(check->Get("k", item).isOk());
  EXPECT_EQ(item.Name, "third");
}

// --- Repair --------------------------------------------------------------------

using RepairTest = DamagedFile;

TEST_F(RepairTest, KeepsAByteExactCopyAndCutsBackToTheLastWholeRecord) {
  writeWholeRecords();
  appendBytes(rawHeader(0, 10, 2) + "abcd");
  const std::string damaged = bytes();

  RepairReport report;
  ASSERT_TRUE(Repair(path(), report).isOk());
  EXPECT_TRUE(report.cut);
  EXPECT_EQ(report.originalSize, static_cast<std::int64_t>(damaged.size()));
  EXPECT_EQ(report.keptSize, wholeSize_);
  EXPECT_EQ(report.damage, "Invalid key size. Expected 10 got 4 bytes");
  EXPECT_EQ(report.copyPath, path() + ".damaged");
  // The copy holds the whole damaged file, tail included, so nothing is lost by the cut.
  EXPECT_EQ(bytesOf(report.copyPath), damaged);
  EXPECT_EQ(bytes(), damaged.substr(0, static_cast<std::size_t>(wholeSize_)));
#ifndef _WIN32  // no mode bits on Windows
  struct stat st {};
  ASSERT_EQ(::stat(report.copyPath.c_str(), &st), 0);
  // The copy holds the same data as the store, so only its owner may read or write it. The mask
  // drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto s = open();
  EXPECT_FALSE(s->tailDamaged());
  EXPECT_EQ(s->LenKeys, 2);
  ASSERT_TRUE(s->Put("c", Item{"after", 0, false}).isOk());
  s->Close();
  Item item;
  // Reads through a newly opened store, which shows that the record appended after the repair is
  // in the file and loads.
  ASSERT_TRUE(open()->Get("c", item).isOk());
  EXPECT_EQ(item.Name, "after");
}

TEST_F(RepairTest, MendsTheTailThatLoadingReportsNoErrorFor) {
  writeWholeRecords();
  appendBytes(rawHeader(0, 3, 7));
  RepairReport report;
  ASSERT_TRUE(Repair(path(), report).isOk());
  EXPECT_TRUE(report.cut);
  // The report repeats the loading message, which is empty for a header with no key byte after it.
  // Whether anything was mended must be read from cut, not from damage.
  EXPECT_EQ(report.damage, "");
  EXPECT_EQ(fileSize(), wholeSize_);
}

TEST_F(RepairTest, LeavesAnUndamagedFileAlone) {
  writeWholeRecords();
  const std::string before = bytes();
  RepairReport report;
  ASSERT_TRUE(Repair(path(), report).isOk());
  EXPECT_FALSE(report.cut);
  EXPECT_TRUE(report.copyPath.empty());
  // keptSize is filled in even when nothing is cut, and then equals the full size.
  EXPECT_EQ(report.keptSize, wholeSize_);
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fileExists(path() + ".damaged"));
}

TEST_F(RepairTest, NeverOverwritesAnEarlierCopy) {
  writeWholeRecords();
  appendBytes("12345");
  RepairReport first;
  ASSERT_TRUE(Repair(path(), first).isOk());
  // A second tail of 3 bytes after the first of 5, so the sizes below tell which copy holds which
  // damage.
  appendBytes("678");
  RepairReport second;
  ASSERT_TRUE(Repair(path(), second).isOk());
  // The plain name is taken by the first copy, so a number is added.
  EXPECT_EQ(second.copyPath, path() + ".damaged.1");
  EXPECT_EQ(bytesOf(first.copyPath).size(), static_cast<std::size_t>(wholeSize_ + 5));
  EXPECT_EQ(bytesOf(second.copyPath).size(), static_cast<std::size_t>(wholeSize_ + 3));
}

TEST_F(RepairTest, RefusedWhileAStoreHasTheFileOpen) {
  writeWholeRecords();
  appendBytes("12345");
  const std::string before = bytes();
  Error loadError;
  auto s = open(&loadError);
  RepairReport report;
  Error e = Repair(path(), report);
  // The refusal comes before anything is written: the file keeps its bytes and no copy appears.
  // Once the store is closed, the same call succeeds.
  EXPECT_EQ(e.code(), Error::Code::InUse);
  EXPECT_EQ(e.message(), "data file is in use");
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fileExists(path() + ".damaged"));
  s->Close();
  EXPECT_TRUE(Repair(path(), report).isOk());
}

TEST_F(RepairTest, MissingFileIsAnErrorAndIsNotCreated) {
  RepairReport report;
  Error e = Repair(path(), report);
  EXPECT_EQ(e.code(), Error::Code::Io);
  // Opening a file for repair must not create it, or a mistyped path would leave an empty data
  // file behind.
  EXPECT_FALSE(fileExists(path()));
}

}  // namespace
}  // namespace kvo::testing
