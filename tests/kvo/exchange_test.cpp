// SPDX-License-Identifier: MIT
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/store.h"
#include "kvo/store_fixture.h"

namespace kvo::testing {
namespace {

// Moves records between a store and text and checks both directions: JSON export of the whole
// store, of one key or of a key prefix, then JSON import and CSV import. Exports write to string
// streams whose text is compared, while imports are judged by the bytes that contents() reads back
// from the store. For CSV, importCsv() opens a store, runs the import and leaves its contents in
// stored_, so checks on stored_ concern the latest import only. Stores in a test share one file at
// path(), so a test that needs an empty store after storing something removes that file first.
constexpr const char* kEmptyExport = "{\n\n}\n";

// Comparing stored bytes rather than parsed values means that a change in member order, escaping
// or number form fails a test too.
class ExchangeTest : public StoreFixture {
 protected:
  // Every key of `s` with its stored bytes.
  static std::map<std::string, std::string> contents(Store& s) {
    std::map<std::string, std::string> out;
    // The empty prefix with a limit of -1 lists the whole store. A value that cannot be read fails
    // the test under its key, but the loop goes on to the remaining keys.
    for (const auto& key : s.GetKeys("", -1)) {
      std::string value;
      EXPECT_TRUE(s.GetBytes(key, value).isOk()) << key;
      out[key] = value;
    }
    return out;
  }

  // Imports `csv` with key column `key` into a fresh store; the standard
  // output of the import lands in `diagnostics`.
  Error importCsv(const std::string& csv, int key, std::string* diagnostics = nullptr) {
    // The store opens on the fixture's file, so rows stored by an earlier call would show up
    // again; a caller that imports repeatedly removes the file in between.
    auto s = open();
    std::istringstream in(csv);
    ::testing::internal::CaptureStdout();
    // The error is held instead of returned at once, because the capture has to be ended and
    // stored_ filled on failure as well. gtest allows one stdout capture at a time.
    Error e = s->ImportCSV(in, key);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (diagnostics) *diagnostics = out;
    // Read after a failed import too, which lets tests show that a refused import left nothing
    // behind.
    stored_ = contents(*s);
    return e;
  }

  // Contents after the latest importCsv() call; replaced as a whole each time, not merged.
  std::map<std::string, std::string> stored_;
};

// --- Export ------------------------------------------------------------------

TEST_F(ExchangeTest, ExportOfAnEmptyStoreIsAnEmptyLineBetweenBraces) {
  auto s = open();
  std::ostringstream all, prefixed;
  // The text is the opening "{\n", the entries, then "\n}\n". With no entries the two newlines
  // meet and leave the blank line in kEmptyExport.
  EXPECT_TRUE(s->ExportJSON(all).isOk());
  EXPECT_EQ(all.str(), kEmptyExport);
  // A prefix that matches nothing is a success with an empty object, unlike ExportKeyJSON(), which
  // fails for a missing key.
  EXPECT_TRUE(s->ExportKeysJSON(prefixed, "nothing").isOk());
  EXPECT_EQ(prefixed.str(), kEmptyExport);
}

TEST_F(ExchangeTest, ExportTextHasOneEntryPerRecord) {
  auto s = open();
  ASSERT_TRUE(s->Put("a1", Item{"Alpha", 22, true}).isOk());
  std::ostringstream one;
  ASSERT_TRUE(s->ExportJSON(one).isOk());
  // A typed record keeps its members in the order Name, Port, On; a generic JSON value would have
  // them sorted, with On before Port.
  EXPECT_EQ(one.str(), "{\n \"a1\" : {\"Name\":\"Alpha\",\"Port\":22,\"On\":true}\n}\n");

  ASSERT_TRUE(s->Put("b2", Item{"Beta", 23, false}).isOk());
  ASSERT_TRUE(s->Put("c3", Item{"Gamma", 24, false}).isOk());
  std::ostringstream three;
  ASSERT_TRUE(s->ExportJSON(three).isOk());
  // The directory keeps no order: compare the entries as a set.
  const std::string text = three.str();
  // Both ends are asserted, not just expected, because the slicing below relies on them.
  ASSERT_TRUE(text.starts_with("{\n"));
  ASSERT_TRUE(text.ends_with("\n}\n"));
  std::vector<std::string> entries;
  // Takes off the two bytes of "{\n" in front and the three of "\n}\n" at the end, five in all.
  std::string body = text.substr(2, text.size() - 5);
  // Splits at the two-byte separator ",\n". The commas inside a record are not followed by a line
  // break, so they do not split it; the piece with no separator after it is the last.
  for (std::size_t from = 0;;) {
    std::size_t sep = body.find(",\n", from);
    entries.push_back(body.substr(from, sep == std::string::npos ? std::string::npos : sep - from));
    if (sep == std::string::npos) break;
    from = sep + 2;
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         R"( "a1" : {"Name":"Alpha","Port":22,"On":true})",
                         R"( "b2" : {"Name":"Beta","Port":23,"On":false})",
                         R"( "c3" : {"Name":"Gamma","Port":24,"On":false})",
                     }));
  // The comparison above looks at entries one by one; this shows that the text as a whole is valid
  // JSON.
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST_F(ExchangeTest, ExportOfNamedKeys) {
  auto s = open();
  ASSERT_TRUE(s->Put("ab", nlohmann::json{{"v", 1}}).isOk());
  ASSERT_TRUE(s->Put("abc", nlohmann::json{{"v", 2}}).isOk());
  // "cab" contains "ab" without starting with it, so it tells a prefix match from a substring
  // match. "ab" is itself a prefix of "abc", which the export of a single key must not mix up.
  ASSERT_TRUE(s->Put("cab", nlohmann::json{{"v", 3}}).isOk());

  std::ostringstream key;
  ASSERT_TRUE(s->ExportKeyJSON(key, "abc").isOk());
  EXPECT_EQ(key.str(), "{\n \"abc\" : {\"v\":2}\n}\n");

  std::ostringstream prefixed;
  ASSERT_TRUE(s->ExportKeysJSON(prefixed, "ab").isOk());
  // Two entries may come in either order, so the parsed objects are compared instead of the text.
  auto parsed = nlohmann::json::parse(prefixed.str());
  EXPECT_EQ(parsed, nlohmann::json::parse(R"({"ab":{"v":1},"abc":{"v":2}})"));
}

TEST_F(ExchangeTest, ExportOfAMissingKeyStopsAfterTheOpeningLine) {
  auto s = open();
  ASSERT_TRUE(s->Put("here", nlohmann::json(1)).isOk());
  std::ostringstream out;
  // The opening line is already in the sink when the lookup fails, so a caller has to go by the
  // result and not by whether text arrived.
  EXPECT_EQ(s->ExportKeyJSON(out, "gone"), ErrKeyNotFound);
  EXPECT_EQ(out.str(), "{\n");
}

TEST_F(ExchangeTest, ExportOfAnUnreadableValueEndsWithoutTheClosingLine) {
  auto s = open();
  // The store knows this value's position and length before the file is shortened, so the failure
  // comes from reading the value, not from loading.
  ASSERT_TRUE(s->Put("k", nlohmann::json("a value long enough to cut")).isOk());
  shrinkBy(5);  // the value no longer lies whole in the file
  std::ostringstream all, one;
  EXPECT_FALSE(s->ExportJSON(all).isOk());
  // Nothing of the failing entry appears, not even its key, and without the closing line the text
  // does not parse as JSON.
  EXPECT_EQ(all.str(), "{\n");
  EXPECT_FALSE(s->ExportKeyJSON(one, "k").isOk());
  EXPECT_EQ(one.str(), "{\n");
}

TEST_F(ExchangeTest, ASinkThatRefusesBytesDoesNotChangeTheResult) {
  auto s = open();
  ASSERT_TRUE(s->Put("k", nlohmann::json(1)).isOk());
  std::ostringstream out;
  // With badbit set, a stream drops what is written to it and, by default, does not throw. The
  // exports report on the store alone, so a caller who cares about the sink must check the stream.
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(s->ExportJSON(out).isOk());
  EXPECT_TRUE(s->ExportKeyJSON(out, "k").isOk());
  EXPECT_EQ(s->ExportKeyJSON(out, "missing"), ErrKeyNotFound);
}

TEST_F(ExchangeTest, ExportsOfAClosedStoreAreUsageErrors) {
  auto s = open();
  s->Close();
  std::ostringstream out;
  // Using a closed store throws UsageError, while failures of the data come back as an Error
  // value.
  EXPECT_THROW(s->ExportJSON(out), UsageError);
  EXPECT_THROW(s->ExportKeyJSON(out, "k"), UsageError);
  EXPECT_THROW(s->ExportKeysJSON(out, ""), UsageError);
}

// --- Round trip ----------------------------------------------------------------

TEST_F(ExchangeTest, ExportThenImportGivesTheSameRecords) {
  // Declared outside the block so that the exported text outlives the first store.
  std::string text;
  {
    auto s = open();
    // Picked to change form on the way: the name holds characters that are escaped in stored
    // values, and 1000000 is written 1e+06 once it is a generic number.
    ASSERT_TRUE(s->Put("rec", Item{"Name <&> \"q\"", 1000000, true}).isOk());
    ASSERT_TRUE(s->Put("_config", Item{"cfg", 22, false}).isOk());
    ASSERT_TRUE(
        s->Put("generic", nlohmann::json::parse(R"({"z":[1,0.5,1e-5],"a":{"y":null,"b":100000}})"))
            .isOk());
    std::ostringstream out;
    ASSERT_TRUE(s->ExportJSON(out).isOk());
    text = out.str();
    s->Close();
  }
  // With the old file gone, whatever the second store holds can only have come from the import.
  std::filesystem::remove(path());
  auto s = open();
  std::istringstream in(text);
  ASSERT_TRUE(s->ImportJSON(in).isOk());

  EXPECT_EQ(s->GetKeys("", -1).size(), 3u);
  std::string bytes;
  ASSERT_TRUE(s->GetBytes("rec", bytes).isOk());
  // An imported record is stored as a generic value: members sorted by byte order, <, > and &
  // escaped, and 1000000 written as 1e+06. The same record therefore has other bytes than before
  // the export.
  EXPECT_EQ(bytes, R"({"Name":"Name \u003c\u0026\u003e \"q\"","On":true,"Port":1e+06})");
  ASSERT_TRUE(s->GetBytes("generic", bytes).isOk());
  // 100000 has exponent 5 and stays plain, while 1e-5 gets a two-digit exponent. Sorting applies
  // inside nested objects too, so b comes before y.
  EXPECT_EQ(bytes, R"({"a":{"b":100000,"y":null},"z":[1,0.5,1e-05]})");

  Item rec, cfg;
  ASSERT_TRUE(s->Get("rec", rec).isOk());
  EXPECT_EQ(rec.Name, "Name <&> \"q\"");
  // The stored text is 1e+06, yet it reads into the integer field because its value is whole.
  EXPECT_EQ(rec.Port, 1000000);
  EXPECT_TRUE(rec.On);
  ASSERT_TRUE(s->Get("_config", cfg).isOk());
  EXPECT_EQ(cfg.Name, "cfg");
  EXPECT_EQ(cfg.Port, 22);
}

TEST_F(ExchangeTest, KeysThatJsonMustEscapeRoundTrip) {
  // The key with a NUL byte needs its length given, 3 + 1 + 4 = 8, since a plain literal would end
  // at the NUL.
  const std::vector<std::string> keys = {
      "quote\"d",   "back\\slash", "line\nfeed", "tab\there", std::string("nul\0byte", 8),
      "<tag>&amp;", "caf\xc3\xa9", "\x7f"};
  std::string text;
  {
    auto s = open();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Each value is its key's index, so two keys swapped on the way would show up as wrong
      // numbers.
      ASSERT_TRUE(s->Put(keys[i], nlohmann::json(static_cast<double>(i))).isOk());
    }
    std::ostringstream out;
    ASSERT_TRUE(s->ExportJSON(out).isOk());
    text = out.str();
    std::ostringstream one;
    ASSERT_TRUE(s->ExportKeyJSON(one, "quote\"d").isOk());
    EXPECT_EQ(one.str(), "{\n \"quote\\\"d\" : 0\n}\n");
  }
  // Keys stay as stored where JSON allows it.
  EXPECT_NE(text.find("\"<tag>&amp;\" : "), std::string::npos) << text;
  // A raw line break is not allowed inside a JSON string, so the key must leave as a backslash and
  // an n.
  EXPECT_NE(text.find(R"("line\nfeed")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nul\u0000byte")"), std::string::npos) << text;

  std::filesystem::remove(path());
  auto s = open();
  std::istringstream in(text);
  ASSERT_TRUE(s->ImportJSON(in).isOk());
  auto got = contents(*s);
  ASSERT_EQ(got.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Asserted before the lookup below, because operator[] would quietly add a missing key with an
    // empty value.
    ASSERT_EQ(got.count(keys[i]), 1u) << i;
    EXPECT_EQ(got[keys[i]], kvo::formatNumber(static_cast<double>(i)));
  }
}

// --- JSON import -------------------------------------------------------------

TEST_F(ExchangeTest, JsonImportStoresEveryMemberInTheStoreForm) {
  auto s = open();
  std::istringstream in(
      R"({"k1": {"b": 1000000, "a": "x<y"}, "k2": [3, {"z": true, "y": 1e-7}], "k3": "text",
          "k4": 22, "k5": null, "": "skipped", "dup": 1, "dup": 2})");
  ASSERT_TRUE(s->ImportJSON(in).isOk());
  // The member with the empty name is missing here because import skips it, and of the two "dup"
  // members the later one wins. A null member is stored as the text null, not treated as a
  // deletion.
  EXPECT_EQ(contents(*s), (std::map<std::string, std::string>{
                              {"k1", R"({"a":"x\u003cy","b":1e+06})"},
                              {"k2", R"([3,{"y":1e-07,"z":true}])"},
                              {"k3", R"("text")"},
                              {"k4", "22"},
                              {"k5", "null"},
                              {"dup", "2"},
                          }));
}

TEST_F(ExchangeTest, JsonImportThatFailsStoresNothing) {
  // A cut object, empty text, two values that are not objects, and a whole object followed by
  // extra text. The last one matters most: its member "a" must not be stored before the rest of
  // the text has been checked.
  const char* inputs[] = {"{\"a\":1,", "", "[1,2]", "\"text\"", "{\"a\":1} trailing"};
  for (const char* input : inputs) {
    auto s = open();
    std::istringstream in(input);
    EXPECT_EQ(s->ImportJSON(in).code(), Error::Code::Json) << input;
    EXPECT_TRUE(s->GetKeys("", -1).empty()) << input;
    s->Close();
    // An empty key list alone would not rule out bytes appended to the file, so its size is
    // checked as well.
    EXPECT_EQ(fileSize(), 0) << input;
  }
}

TEST_F(ExchangeTest, JsonImportOfNullStoresNothing) {
  auto s = open();
  // null counts as an object with no members, whereas an array or a string is a JSON error.
  std::istringstream in(" null ");
  EXPECT_TRUE(s->ImportJSON(in).isOk());
  EXPECT_TRUE(s->GetKeys("", -1).empty());
}

// A store that refuses appends (its file has a torn tail) must not report an
// import as done: the records never reached the file.
TEST_F(ExchangeTest, ImportIntoAStoreThatRefusesAppendsFails) {
  appendRecord("old", "1");
  // Four bytes are too few for a record header, so loading keeps "old" and marks the tail as
  // damaged.
  appendBytes("torn");
  Error loadError;
  auto s = open(&loadError);
  ASSERT_FALSE(loadError.isOk());
  ASSERT_TRUE(s->tailDamaged());

  std::istringstream json(R"({"a":1})");
  EXPECT_FALSE(s->ImportJSON(json).isOk());
  std::istringstream csv("id,v\nx,1\n");
  ::testing::internal::CaptureStdout();
  // Expected rather than asserted: a failed assertion would return here and leave the stdout
  // capture open for later tests.
  EXPECT_FALSE(s->ImportCSV(csv, 0).isOk());
  ::testing::internal::GetCapturedStdout();
  // The refused records must be missing from the store's own key list too, not just from the file.
  EXPECT_FALSE(s->Exist("a"));
  EXPECT_FALSE(s->Exist("x"));
}

// --- CSV import --------------------------------------------------------------

TEST_F(ExchangeTest, CsvColumnsAreTypedFromEveryDataRow) {
  struct Case {
    const char* name;
    const char* csv;
    // Counts columns from 0; a negative index is accepted and stores nothing.
    int key;
    // The complete contents expected, so a surplus key fails the case just as a missing one does.
    std::map<std::string, std::string> stored;
  };
  // One cell decides for its whole column: x23 turns the 22 above it into "22". 1e400 is too large
  // for a double and makes a text column, while inf and NaN count as numbers that JSON cannot
  // write, so just their rows are skipped. Keys keep the cell's text: 2.50 is the key "2.50"
  // although its member is stored as 2.5.
  const Case cases[] = {
      {"a cell that is no number makes a text column",
       "id,name,port\na1,Alpha,22\nb2,Beta,x23\n",
       0,
       {{"a1", R"({"id":"a1","name":"Alpha","port":"22"})"},
        {"b2", R"({"id":"b2","name":"Beta","port":"x23"})"}}},
      {"numbers only make a number column",
       "id,name,port\na1,Alpha,22\nb2,Beta,23\n",
       0,
       {{"a1", R"({"id":"a1","name":"Alpha","port":22})"},
        {"b2", R"({"id":"b2","name":"Beta","port":23})"}}},
      {"a number key column keys by the cell text",
       "n,v\n1,a\n2.50,b\n",
       0,
       {{"1", R"({"n":1,"v":"a"})"}, {"2.50", R"({"n":2.5,"v":"b"})"}}},
      {"1e400 makes a text column",
       "k,x\na,1\nb,1e400\n",
       0,
       {{"a", R"({"k":"a","x":"1"})"}, {"b", R"({"k":"b","x":"1e400"})"}}},
      {"an empty cell makes a text column",
       "k,x\na,1\nb,\n",
       0,
       {{"a", R"({"k":"a","x":"1"})"}, {"b", R"({"k":"b","x":""})"}}},
      {"numbers in the store's form",
       "k,x\na,1000000\nb,-0.00001\nc,1E5\n",
       0,
       {{"a", R"({"k":"a","x":1e+06})"},
        {"b", R"({"k":"b","x":-1e-05})"},
        {"c", R"({"k":"c","x":100000})"}}},
      {"the last column can be the key",
       "a,b,c\n1,2,k1\n3,4,k2\n",
       2,
       {{"k1", R"({"a":1,"b":2,"c":"k1"})"}, {"k2", R"({"a":3,"b":4,"c":"k2"})"}}},
      {"a later column of the same name wins", "k,x,x\nr,1,2\n", 0, {{"r", R"({"k":"r","x":2})"}}},
      {"members sorted by byte order and escaped",
       "k,b,B,a\nr,<,&,\"x,y\"\n",
       0,
       {{"r", R"({"B":"\u0026","a":"x,y","b":"\u003c","k":"r"})"}}},
      {"a row with an empty key cell is skipped",
       "k,v\na,1\n,2\nc,3\n",
       0,
       {{"a", R"({"k":"a","v":1})"}, {"c", R"({"k":"c","v":3})"}}},
      {"a row with an infinity or not-a-number in a number column is skipped",
       "k,v\na,1\nb,inf\nc,NaN\nd,-Infinity\ne,2\n",
       0,
       {{"a", R"({"k":"a","v":1})"}, {"e", R"({"k":"e","v":2})"}}},
      {"a header only stores nothing", "id,name,port\n", 0, {}},
      {"no rows store nothing", "", 0, {}},
      {"a negative key index stores nothing", "k,v\na,1\nb,2\n", -1, {}},
  };
  for (const auto& c : cases) {
    Error e = importCsv(c.csv, c.key);
    // Skipped rows, a missing header and a negative key index all count as success.
    EXPECT_TRUE(e.isOk()) << c.name << ": " << e.message();
    EXPECT_EQ(stored_, c.stored) << c.name;
    // Without this the next case would find this case's rows in the same file.
    std::filesystem::remove(path());
  }
}

TEST_F(ExchangeTest, CsvKeyIndexPastTheLastColumnStoresNothing) {
  // Three columns allow the indexes 0 to 2. The second text has no data rows, so the index must be
  // checked against the header alone.
  for (const char* csv : {"a,b,c\n1,2,3\n", "a,b,c\n"}) {
    EXPECT_EQ(importCsv(csv, 3), ErrInvalidKeyIndex) << csv;
    EXPECT_EQ(importCsv(csv, 3).message(), "kvo: key index is greater than number of fields");
    EXPECT_TRUE(stored_.empty()) << csv;
    EXPECT_EQ(fileSize(), 0);
  }
}

TEST_F(ExchangeTest, CsvParseErrorStoresNothing) {
  Error e = importCsv("k,v\na,1\nb,2\nc\n", 0);
  EXPECT_EQ(e.message(), "csv: line 4: wrong number of fields (expected 2, got 1)");
  EXPECT_TRUE(stored_.empty());
  e = importCsv("k,v\na,1\nb,x\"y\n", 0);
  // Lines and columns count from 1, so in b,x"y the quote is at column 4.
  EXPECT_EQ(e.message(), "csv: line 3: bare \" in non-quoted field (column 4)");
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(fileSize(), 0);
}

TEST_F(ExchangeTest, CsvDiagnosticLineNamesKeyAndMembersButNoCellValue) {
  std::string out;
  ASSERT_TRUE(importCsv("id,Password,port\n"
                        "a1,s3cr3t-one,22\n"
                        ",s3cr3t-two,23\n",
                        0, &out)
                  .isOk());
  // The header is row 1, so data starts at row 2. Row 3 is listed although its empty key keeps it
  // from being stored. Names are in byte order, which puts the capital P before i.
  EXPECT_EQ(out,
            "import row 2: key \"a1\", members \"Password\", \"id\", \"port\"\n"
            "import row 3: key \"\", members \"Password\", \"id\", \"port\"\n");
  // Covers the stored and the skipped row: apart from the key, no cell text may reach the output.
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace kvo::testing
