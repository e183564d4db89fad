// SPDX-License-Identifier: MIT
// The record layout and the store's operations.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "kvo/store_fixture.h"

namespace kvo::testing {
namespace {

// Takes its argument by value so that a temporary list can be sorted and returned; used where a
// test must not depend on the order in which the store hands out entries.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
using Keys = std::vector<std::string>;

// Two uppercase digits per byte with single spaces between, the form of the expected strings
// below. The loop variable is unsigned char because a negative char would shift to a negative
// index into digits.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A record whose only member is a number, for the worked example.
struct X {
  std::int32_t x = 0;
};
// Put picks the writeJson overload by the value's type, so this is all X needs to be storable.
// X{1} becomes {"x":1}, 7 bytes.
void writeJson(JsonWriter& w, const X& v) {
  w.beginObject();
  w.key("x");
  w.integer(v.x);
  w.endObject();
}

struct Measure {
  double v = 0;
};
// There is no matching readJson because the type is only ever put, to hand the writer a number
// that JSON can't express.
void writeJson(JsonWriter& w, const Measure& m) {
  w.beginObject();
  w.key("v");
  w.number(m.v);
  w.endObject();
}

using StoreTest = StoreFixture;

// --- Record layout -----------------------------------------------------------

TEST(RecordFormat, ChecksumIsZlibCrc32) {
  // This input and result are the standard check value of the CRC-32 used by zlib, so a wrong
  // polynomial, initial value or final XOR shows up here without any record around it.
  EXPECT_EQ(record::crc32("123456789"), 0xCBF43926u);
}

// Pins the format byte by byte: checksum, expiry, key length and value length take 4 bytes each,
// then come key and value. The first record is 16 + 2 + 7 = 25 bytes, so the marker starts at
// offset 25. It has the same layout with value length 0 and ends after the key, at 18 bytes.
TEST_F(StoreTest, WorkedExampleRecordAndDeletionMarkerBytes) {
  auto s = open();
  ASSERT_TRUE(s->Put("ab", X{1}).isOk());
  EXPECT_EQ(hex(bytes()),
            "3D E7 AE 5C 00 00 00 00 00 00 00 02 00 00 00 07 61 62 "
            "7B 22 78 22 3A 31 7D");
  ASSERT_TRUE(s->Delete("ab").isOk());
  EXPECT_EQ(hex(bytes().substr(25)), "99 7E 32 7C 00 00 00 00 00 00 00 02 00 00 00 00 61 62");
}

TEST(RecordFormat, HeaderIntegersAreBigEndianAndSigned) {
  std::string rec = record::assemble("k", "v", -2);
  // Skips the 4 checksum bytes and takes the three integers after them. Expiry -2 shows both the
  // byte order and the sign, and decodeHeader must turn the same bytes back into -2.
  EXPECT_EQ(hex(rec.substr(4, 12)), "FF FF FF FE 00 00 00 01 00 00 00 01");
  record::Header h = record::decodeHeader(rec.data());
  EXPECT_EQ(h.expire, -2);
  EXPECT_EQ(h.klen, 1);
  EXPECT_EQ(h.vlen, 1);
  EXPECT_EQ(h.crc, record::checksumOf(rec));
}

TEST_F(StoreTest, NewFileIsOwnerReadWriteOnly) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so the mode check below is compiled but not run on Windows.
  GTEST_SKIP() << "Windows keeps no mode bits: the user's folder's access list keeps others out";
#endif
  auto s = open();
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds and leaves the nine permission
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, NewInMissingFolderGivesNoStoreAndTheSystemError) {
  std::unique_ptr<Store> s;
  // Calls Store::New directly because the fixture's open() expects a store even when it passes an
  // error on. A file that can't be opened gives both an error and a null store.
  Error e = Store::New((dir_ / "missing" / "config.kv").string(), s);
  EXPECT_EQ(e.code(), Error::Code::Io);
#ifdef _WIN32
  // The system's own text differs between Windows versions (and wine); it
  // must name the file and end the line without a line break of its own.
  EXPECT_NE(e.message().find("missing"), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos) << e.message();
#else
  EXPECT_NE(e.message().find("No such file or directory"), std::string::npos) << e.message();
#endif
  EXPECT_EQ(s, nullptr);
}

// --- Loading -------------------------------------------------------------------

TEST_F(StoreTest, EmptyFileLoadsWithNeutralStatistics) {
  // The fixture creates only the folder, so opening makes the file, with no bytes in it. With no
  // records the ratio of live keys to records would be 0/0; the store reports 1.0 instead.
  auto s = open();
  EXPECT_EQ(s->FillRatio, 1.0);
  EXPECT_EQ(s->CapKeys, 0);
  EXPECT_EQ(s->LenKeys, 0);
  EXPECT_FALSE(s->tailDamaged());
  EXPECT_EQ(fileSize(), 0);
}

// One file to load and what loading must give. capKeys counts the records in the file, dead ones
// and deletion markers included; fillRatio is the number of live keys divided by that count.
struct LoadCase {
  const char* name;
  std::function<void(StoreFixture&)> write;
  std::vector<std::string> liveKeys;
  std::int32_t capKeys;
  double fillRatio;
};

class LoadRules : public StoreFixture, public ::testing::WithParamInterface<LoadCase> {};

// The case writes its records before open(), since the directory and the statistics come from
// loading. Both key lists are sorted, so the order of GetKeys does not matter.
TEST_P(LoadRules, DirectoryAndStatistics) {
  const LoadCase& c = GetParam();
  c.write(*this);
  auto s = open();
  std::vector<std::string> keys = s->GetKeys("", -1);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = c.liveKeys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(s->CapKeys, c.capKeys);
  EXPECT_EQ(s->LenKeys, static_cast<std::int32_t>(c.liveKeys.size()));
  EXPECT_DOUBLE_EQ(s->FillRatio, c.fillRatio);
  EXPECT_FALSE(s->tailDamaged());
}

// The lambdas run inside the test, so dayNumber() is taken then and not when the table is built.
// Three records of one key leave one live key, a ratio of 1/3; adding a marker for an unknown key
// to one live record gives 1/2. An expired record removes its key just as a marker does and does
// not bring the older value back.
const LoadCase kLoadCases[] = {
    {"TwoRecordsThenTheirDeletionMarker",
     [](StoreFixture& f) {
       f.appendRecord("a", "1");
       f.appendRecord("a", "2");
       f.appendRecord("a", "");
     },
     {},
     3,
     0.0},
    {"ThreeRecordsOfOneKey",
     [](StoreFixture& f) {
       f.appendRecord("a", "1");
       f.appendRecord("a", "2");
       f.appendRecord("a", "3");
     },
     {"a"},
     3,
     1.0 / 3},
    {"ExpiringTodayIsLive",
     [](StoreFixture& f) { f.appendRecord("t", "1", dayNumber()); },
     {"t"},
     1,
     1.0},
    {"ExpiredYesterdayIsDroppedAndTheOlderRecordStaysGone",
     [](StoreFixture& f) {
       f.appendRecord("y", "old");
       f.appendRecord("y", "new", dayNumber() - 1);
       f.appendRecord("z", "1");
     },
     {"z"},
     3,
     1.0 / 3},
    {"NegativeExpiryDayIsInThePast",
     [](StoreFixture& f) { f.appendRecord("n", "1", -5); },
     {},
     1,
     0.0},
    {"DeletionMarkerOfAnUnknownKeyIsOnlyCounted",
     [](StoreFixture& f) {
       f.appendRecord("a", "1");
       f.appendRecord("never", "");
     },
     {"a"},
     2,
     0.5},
    {"EmptyKeyIsAValidKey", [](StoreFixture& f) { f.appendRecord("", "1"); }, {""}, 1, 1.0},
    {"ChecksumIsNotVerified",
     [](StoreFixture& f) {
       f.appendRecord("a", "1");
       f.corruptByte(0);
     },
     {"a"},
     1,
     1.0},
};

// The case name becomes part of the test's name, so it must be unique and use only letters, digits
// and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Cases, LoadRules, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file far larger than the loader's read buffer, its records crossing the
// buffer's edges: values of every size, deletion markers, expired records,
// the empty key and keys longer than the buffer. Loading gives what applying
// the rules record by record gives.
TEST_F(StoreTest, LargeFileLoadsAsTheRulesApplyRecordByRecord) {
  // The fixed seed gives the same sequence of raw numbers on each run, so a failure can be
  // repeated with the same standard library.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pickKey(0, 2999);
  std::uniform_int_distribution<int> pickOp(0, 19);
  std::uniform_int_distribution<int> pickSize(1, 300);
  const std::int32_t today = dayNumber();
  // The expected result, kept beside the file: each record written below also updates this map by
  // the loading rules.
  std::map<std::string, std::string> live;
  // Built in memory and written once, because appendRecord reads and rewrites the whole file for
  // each record.
  std::string file;
  const int records = 40000;
  for (int r = 0; r < records; ++r) {
    const int i = pickKey(rng);
    std::string key = i == 0 ? std::string() : "key-" + std::to_string(i);
    // Six of the 3000 keys (7, 507, up to 2507) are padded to more than 70000 bytes; key 7 becomes
    // 70007 bytes long. The padding keeps the number at the front, so keys stay distinct.
    if (i % 500 == 7) key.resize(70000 + static_cast<std::size_t>(i), 'k');
    // Of the 20 equally likely values, 0 to 2 write a deletion marker, 3 a record that expired one
    // to three days ago, 4 a record expiring today, which is still live, and the rest a record
    // without expiry.
    const int op = pickOp(rng);
    if (op < 3) {
      file += record::assemble(key, "", 0);
      live.erase(key);
    } else if (op == 3) {
      file += record::assemble(key, "expired", today - 1 - r % 3);
      live.erase(key);
    } else {
      // The size is at least 1, since an empty value would make the record a deletion marker. The
      // letter changes with the record number, so reading from a wrong offset is likely to show.
      const std::string value(static_cast<std::size_t>(pickSize(rng)),
                              static_cast<char>('a' + r % 26));
      file += record::assemble(key, value, op == 4 ? today : 0);
      live[key] = value;
    }
  }
  setBytes(file);

  auto s = open();
  EXPECT_FALSE(s->tailDamaged());
  EXPECT_EQ(s->CapKeys, records);
  EXPECT_EQ(s->LenKeys, static_cast<std::int32_t>(live.size()));
  EXPECT_DOUBLE_EQ(s->FillRatio, static_cast<double>(live.size()) / records);
  std::vector<std::string> keys = s->GetKeys("", -1);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want;
  for (const auto& [key, value] : live) want.push_back(key);
  ASSERT_EQ(keys, want);
  std::string got;
  // Reading the values back checks the offsets that loading stored, which the key list and the
  // statistics alone would not.
  for (const auto& [key, value] : live) {
    ASSERT_TRUE(s->GetBytes(key, got).isOk());
    ASSERT_EQ(got, value) << "key of " << key.size() << " bytes";
  }
}

TEST_F(StoreTest, LaterRecordWinsAndItsValueIsRead) {
  appendRecord("k", R"({"Name":"one"})");
  appendRecord("k", R"({"Name":"two"})");
  auto s = open();
  Item item;
  ASSERT_TRUE(s->Get("k", item).isOk());
  EXPECT_EQ(item.Name, "two");
}

// --- Put, Get and friends ----------------------------------------------------

// Loading does not read values, so a flipped bit in one loads unnoticed; the
// checked read finds it in the record's checksum and gives no bytes.
TEST_F(StoreTest, CheckedBytesRefuseAValueThatFailsItsChecksum) {
  appendRecord("ab", "[1]");
  appendRecord("cd", "[2]");
  // The first record takes 16 + 2 + 3 = 21 bytes. In the second, 16 header bytes, 2 key bytes and
  // the bracket come before the digit, so offset 40 is the "2" of "[2]".
  corruptByte(21 + 16 + 2 + 1);  // the value of "cd"
  auto s = open();
  std::string raw;
  ASSERT_TRUE(s->GetBytes("cd", raw).isOk());
  EXPECT_NE(raw, "[2]");
  // Filled beforehand to prove that the failed read empties the string and does not merely leave
  // it alone.
  raw = "untouched";
  const Error e = s->GetCheckedBytes("cd", raw);
  EXPECT_EQ(e.code(), Error::Code::Format);
  EXPECT_TRUE(e.message().starts_with(
      "kvo: the record of key \"cd\" at offset 21 is damaged: checksum mismatch (stored "))
      << e.message();
  EXPECT_TRUE(raw.empty());
  ASSERT_TRUE(s->GetCheckedBytes("ab", raw).isOk());
  EXPECT_EQ(raw, "[1]");
  EXPECT_EQ(s->GetCheckedBytes("gone", raw), ErrKeyNotFound);
}

TEST_F(StoreTest, PutThenGetRoundTripsARecord) {
  auto s = open();
  ASSERT_TRUE(s->Put("t1", Item{"alpha <&>", 22, true}).isOk());
  Item out;
  ASSERT_TRUE(s->Get("t1", out).isOk());
  EXPECT_EQ(out.Name, "alpha <&>");
  EXPECT_EQ(out.Port, 22);
  EXPECT_TRUE(out.On);
  std::string raw;
  ASSERT_TRUE(s->GetBytes("t1", raw).isOk());
  EXPECT_EQ(raw, R"({"Name":"alpha \u003c\u0026\u003e","Port":22,"On":true})");

  // A fresh load reads the same.
  s->Close();
  auto again = open();
  Item reloaded;
  ASSERT_TRUE(again->Get("t1", reloaded).isOk());
  EXPECT_EQ(reloaded.Name, "alpha <&>");
}

TEST_F(StoreTest, PutOfAnExistingKeyAppendsAndTheNewValueWins) {
  auto s = open();
  ASSERT_TRUE(s->Put("k", Item{"a", 1, false}).isOk());
  const std::int64_t first = fileSize();
  ASSERT_TRUE(s->Put("k", Item{"b", 2, false}).isOk());
  // Both values have the same length, so the file doubles exactly: 16 + 1 + 32 = 49 bytes per
  // record, 98 in all. An overwrite in place would leave it at 49.
  EXPECT_EQ(fileSize(), 2 * first);
  Item out;
  ASSERT_TRUE(s->Get("k", out).isOk());
  EXPECT_EQ(out.Name, "b");
  EXPECT_EQ(out.Port, 2);
}

// Only the put calls refuse an empty key. Loading accepts one, and Delete writes a marker for it.
TEST_F(StoreTest, BlankKeyIsRefusedAndNothingIsWritten) {
  auto s = open();
  EXPECT_EQ(s->Put("", Item{}), ErrBlankKey);
  EXPECT_EQ(s->Put("", Item{}).message(), "kvo: key can not be blank");
  EXPECT_EQ(s->PutForDays("", Item{}, 3), ErrBlankKey);
  EXPECT_EQ(fileSize(), 0);
}

TEST_F(StoreTest, ValueWithoutJsonFormIsRefusedAndNothingIsWritten) {
  auto s = open();
  // JSON has no form for NaN, so encoding fails, and it must fail before anything is appended or
  // the directory changes.
  Error e = s->Put("m", Measure{std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(e.code(), Error::Code::Json);
  EXPECT_EQ(fileSize(), 0);
  EXPECT_FALSE(s->Exist("m"));
}

// The two reads treat their output differently when the key is missing: Get leaves the record as
// it was, while GetBytes empties the string.
TEST_F(StoreTest, GetOfAMissingKeyLeavesTheRecordUntouched) {
  auto s = open();
  Item item{"keep", 7, true};
  Error e = s->Get("nope", item);
  EXPECT_EQ(e, ErrKeyNotFound);
  EXPECT_EQ(e.message(), "kvo: key not found");
  EXPECT_EQ(item.Name, "keep");
  EXPECT_EQ(item.Port, 7);
  std::string raw = "stale";
  EXPECT_EQ(s->GetBytes("nope", raw), ErrKeyNotFound);
  EXPECT_TRUE(raw.empty());
}

// The value's "name" fills the member Name, so case does not matter in the match, and the unknown
// "Extra" is no error. Port and On are not in the value and keep what the caller had set.
TEST_F(StoreTest, GetLeavesFieldsTheValueDoesNotName) {
  appendRecord("k", R"({"name":"lower-case","Extra":1})");
  auto s = open();
  Item item{"old", 99, true};
  ASSERT_TRUE(s->Get("k", item).isOk());
  EXPECT_EQ(item.Name, "lower-case");
  EXPECT_EQ(item.Port, 99);
  EXPECT_TRUE(item.On);
}

// Two kinds of failure share one error code: text that is not JSON at all, and valid JSON with a
// member of the wrong type.
TEST_F(StoreTest, GetOfAValueThatDoesNotDecodeReturnsTheDecoderError) {
  appendRecord("bad", "{not json");
  appendRecord("typed", R"({"Name":5,"Port":8})");
  auto s = open();
  Item item;
  EXPECT_EQ(s->Get("bad", item).code(), Error::Code::Json);
  Error e = s->Get("typed", item);
  EXPECT_EQ(e.code(), Error::Code::Json);
  EXPECT_EQ(item.Port, 8);  // the other members are still read
}

TEST_F(StoreTest, GenericJsonValuesArePutAndGot) {
  auto s = open();
  nlohmann::json v = {{"b", 1000000}, {"a", "x"}};
  ASSERT_TRUE(s->Put("j", v).isOk());
  std::string raw;
  ASSERT_TRUE(s->GetBytes("j", raw).isOk());
  // Keys come out sorted, since nlohmann::json keeps its objects in key order, and the integer
  // 1000000 is written in exponent form. That is why it is compared as a double below.
  EXPECT_EQ(raw, R"({"a":"x","b":1e+06})");
  nlohmann::json back;
  ASSERT_TRUE(s->Get("j", back).isOk());
  EXPECT_EQ(back["a"], "x");
  EXPECT_EQ(back["b"].get<double>(), 1e6);
}

// Zero means no keys, a positive limit is an upper bound, and any negative limit, such as -1 or
// -7, means no bound. The limit counts matching keys, so "other" never uses up a place.
TEST_F(StoreTest, GetKeysHonoursTheLimit) {
  auto s = open();
  for (const char* k : {"k1", "k2", "k3", "k4", "k5", "other"})
    ASSERT_TRUE(s->Put(k, Item{}).isOk());
  EXPECT_TRUE(s->GetKeys("k", 0).empty());
  EXPECT_EQ(s->GetKeys("k", 2).size(), 2u);
  EXPECT_EQ(s->GetKeys("k", 5).size(), 5u);
  EXPECT_EQ(s->GetKeys("k", -1).size(), 5u);
  EXPECT_EQ(s->GetKeys("k", -7).size(), 5u);
  EXPECT_EQ(s->GetKeys("", -1).size(), 6u);
  for (const std::string& k : s->GetKeys("k", 2)) EXPECT_EQ(k[0], 'k');
  EXPECT_TRUE(s->GetKeys("zzz", -1).empty());
}

// "ab" starts "abc" but only occurs inside "cab". GetKeys and GetAll therefore find one key, while
// DeleteAll removes both and leaves "xyz". Reopening shows that the deletions were written to the
// file too.
TEST_F(StoreTest, GetKeysMatchesPrefixesWhileDeleteAllMatchesAnywhere) {
  auto s = open();
  for (const char* k : {"abc", "cab", "xyz"}) ASSERT_TRUE(s->Put(k, Item{}).isOk());
  EXPECT_EQ(s->GetKeys("ab", -1), Keys{"abc"});
  std::vector<Item> all;
  ASSERT_TRUE(s->GetAll("ab", all).isOk());
  EXPECT_EQ(all.size(), 1u);

  ASSERT_TRUE(s->DeleteAll("ab").isOk());
  EXPECT_EQ(s->GetKeys("", -1), Keys{"xyz"});
  s->Close();
  EXPECT_EQ(open()->GetKeys("", -1), Keys{"xyz"});
}

// Every key contains the empty text, so an empty argument to DeleteAll clears the whole store.
TEST_F(StoreTest, DeleteAllWithAnEmptyTextDeletesEverything) {
  auto s = open();
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s->Put(k, Item{}).isOk());
  ASSERT_TRUE(s->DeleteAll("").isOk());
  EXPECT_TRUE(s->GetKeys("", -1).empty());
}

TEST_F(StoreTest, GetAllAppendsWithoutEmptyingTheList) {
  auto s = open();
  ASSERT_TRUE(s->Put("t1", Item{"one", 1, false}).isOk());
  ASSERT_TRUE(s->Put("t2", Item{"two", 2, false}).isOk());
  ASSERT_TRUE(s->Put("x", Item{"x", 3, false}).isOk());
  std::vector<Item> out{Item{"already", 0, false}};
  ASSERT_TRUE(s->GetAll("t", out).isOk());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Name, "already");
  // The entry already in the list must stay first; the two new ones may come in either order, so
  // they are sorted before the comparison.
  EXPECT_EQ(sorted({out[1].Name, out[2].Name}), (Keys{"one", "two"}));
}

TEST_F(StoreTest, GetAllStopsAtAValueThatDoesNotDecode) {
  appendRecord("bad", "{not json");
  auto s = open();
  std::vector<Item> out;
  EXPECT_EQ(s->GetAll("", out).code(), Error::Code::Json);
  // An item is added to the list only once it has decoded, so no half-read entry is left behind.
  EXPECT_TRUE(out.empty());
}

TEST_F(StoreTest, DeleteAppendsAMarkerEvenForMissingAndEmptyKeys) {
  auto s = open();
  ASSERT_TRUE(s->Delete("ghost").isOk());
  EXPECT_EQ(bytes(), record::assemble("ghost", "", 0));
  ASSERT_TRUE(s->Delete("").isOk());
  // The marker for "ghost" is 16 + 5 bytes and the one for the empty key is a bare 16-byte header,
  // 37 bytes in all. A reload counts both as records but finds no live key.
  EXPECT_EQ(fileSize(), 16 + 5 + 16);
  s->Close();
  auto again = open();
  EXPECT_EQ(again->CapKeys, 2);
  EXPECT_EQ(again->LenKeys, 0);
}

TEST_F(StoreTest, DeleteRemovesTheKeyAtOnceAndForLaterLoads) {
  auto s = open();
  ASSERT_TRUE(s->Put("k", Item{}).isOk());
  ASSERT_TRUE(s->Delete("k").isOk());
  EXPECT_FALSE(s->Exist("k"));
  Item item;
  EXPECT_EQ(s->Get("k", item), ErrKeyNotFound);
  s->Close();
  EXPECT_FALSE(open()->Exist("k"));
}

// The expiry day is today plus the number of days given: 0 lasts through today, and -1 has already
// expired when it is written.
TEST_F(StoreTest, PutForDaysWritesTheExpiryDayAndStaysReadable) {
  auto s = open();
  const std::int32_t today = dayNumber();
  ASSERT_TRUE(s->PutForDays("d0", Item{"today", 0, false}, 0).isOk());
  // decodeHeader reads the start of the file, so this check must come before more changes are made
  // to the layout; "d0" is the first record.
  EXPECT_EQ(record::decodeHeader(bytes().data()).expire, today);
  ASSERT_TRUE(s->PutForDays("d5", Item{}, 5).isOk());
  ASSERT_TRUE(s->PutForDays("past", Item{"yesterday", 0, false}, -1).isOk());

  // Expiry is applied by loading only: this store still reads the record.
  Item item;
  ASSERT_TRUE(s->Get("past", item).isOk());
  EXPECT_EQ(item.Name, "yesterday");
  s->Close();

  auto again = open();
  EXPECT_TRUE(again->Exist("d0"));
  EXPECT_TRUE(again->Exist("d5"));
  EXPECT_FALSE(again->Exist("past"));
  // The expired record still counts, because it stays in the file even though its key is dropped.
  EXPECT_EQ(again->CapKeys, 3);
}

TEST_F(StoreTest, FlushSucceedsOnAnOpenStore) {
  auto s = open();
  ASSERT_TRUE(s->Put("k", Item{}).isOk());
  EXPECT_TRUE(s->Flush().isOk());
}

// putRaw skips the JSON encoding: the record holds exactly the given text, and getRaw returns it
// without decoding.
TEST_F(StoreTest, RawValuesAreStoredAsTheyAre) {
  auto s = open();
  ASSERT_TRUE(s->putRaw("r", "not json at all").isOk());
  std::string out;
  ASSERT_TRUE(s->getRaw("r", out).isOk());
  EXPECT_EQ(out, "not json at all");
  EXPECT_EQ(s->getRaw("missing", out), ErrKeyNotFound);
  EXPECT_EQ(bytes(), record::assemble("r", "not json at all", 0));
}

// After the put and the delete the file holds three records and the only live key is "b", yet the
// numbers still describe the single record found by loading. Only opening the file again would
// update them.
TEST_F(StoreTest, StatisticsDescribeTheLastLoadOnly) {
  appendRecord("a", "1");
  auto s = open();
  ASSERT_TRUE(s->Put("b", Item{}).isOk());
  ASSERT_TRUE(s->Delete("a").isOk());
  EXPECT_EQ(s->CapKeys, 1);
  EXPECT_EQ(s->LenKeys, 1);
  EXPECT_EQ(s->FillRatio, 1.0);
}

// --- Usage errors --------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::function<void(Store&)> call;
};

// Each of these must raise the same text on a closed store. Close itself is listed, so closing
// twice is a usage error, and PutBlankKey shows that the closed state is checked before the key.
// putRaw is left out because it raises a different text.
const UsageCase kAfterClose[] = {
    {"Close", [](Store& s) { s.Close(); }},
    {"Put", [](Store& s) { (void)s.Put("k", Item{}); }},
    {"PutBlankKey", [](Store& s) { (void)s.Put("", Item{}); }},
    {"PutForDays", [](Store& s) { (void)s.PutForDays("k", Item{}, 1); }},
    {"Flush", [](Store& s) { (void)s.Flush(); }},
    {"Exist", [](Store& s) { (void)s.Exist("k"); }},
    {"GetKeys", [](Store& s) { (void)s.GetKeys("", -1); }},
    {"Get",
     [](Store& s) {
       Item i;
       (void)s.Get("k", i);
     }},
    {"GetAll",
     [](Store& s) {
       std::vector<Item> v;
       (void)s.GetAll("", v);
     }},
    {"GetBytes",
     [](Store& s) {
       std::string b;
       (void)s.GetBytes("k", b);
     }},
    {"GetCheckedBytes",
     [](Store& s) {
       std::string b;
       (void)s.GetCheckedBytes("k", b);
     }},
    {"Delete", [](Store& s) { (void)s.Delete("k"); }},
    {"DeleteAll", [](Store& s) { (void)s.DeleteAll(""); }},
    {"Compact", [](Store& s) { (void)s.Compact(); }},
    {"getRaw",
     [](Store& s) {
       std::string b;
       (void)s.getRaw("k", b);
     }},
};

// Turns the exception into text, so that a call that raises nothing fails the comparison with a
// readable message. Exceptions of other types pass through and fail the test.
std::string usageText(const std::function<void(Store&)>& call, Store& s) {
  try {
    call(s);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(no usage error)";
}

TEST_F(StoreTest, EveryOperationAfterCloseRaisesAUsageErrorAndReleasesTheLock) {
  auto s = open();
  ASSERT_TRUE(s->Put("k", Item{}).isOk());
  s->Close();
  for (const UsageCase& c : kAfterClose) {
    // Each call takes the lock again: a lock kept by the previous exception
    // would hang here.
    EXPECT_EQ(usageText(c.call, *s), "kvo: key dir is nil") << c.name;
  }
  EXPECT_EQ(usageText([](Store& st) { (void)st.putRaw("k", "v"); }, *s), "file is nil");
  // tailDamaged() can still be called after Close and does not raise.
  EXPECT_FALSE(s->tailDamaged());
  // Nothing reached the file after Close.
  EXPECT_EQ(bytes(), record::assemble("k", R"({"Name":"","Port":0,"On":false})", 0));
}

// A second thread is needed because a lock that lets its own holder in again would hide a leftover
// hold from the first thread. If the exception left it locked, join() would not return.
TEST_F(StoreTest, UsageErrorReleasesTheLockForOtherThreads) {
  auto s = open();
  s->Close();
  EXPECT_THROW((void)s->Exist("k"), UsageError);
  bool raised = false;
  std::thread other([&] {
    try {
      (void)s->GetKeys("", -1);
    } catch (const UsageError&) {
      // The exception must be caught inside the thread, since one that leaves a thread's function
      // ends the program. The plain bool is enough because it is read only after join().
      raised = true;
    }
  });
  other.join();
  EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace kvo::testing
