// SPDX-License-Identifier: MIT
#include "kvo/csv.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<kvo::csv::Row>;

// One input that must parse, with the exact rows expected; `name` is printed on failure to tell
// which table entry broke.
struct GoodCase {
  const char* name;
  std::string input;
  Rows rows;
};

// The cases fix where a row ends: at LF, at CRLF, or at a carriage return that is the last byte of
// the input. Any other bare carriage return stays in its field, so "a\rb" is one cell. An empty
// line gives no row, while a line holding just "," gives a row of two empty fields.
TEST(CsvParse, AcceptedInputs) {
  const GoodCase cases[] = {
      {"empty input", "", {}},
      {"only line ends", "\n\r\n\n", {}},
      {"one field no line end", "a", {{"a"}}},
      {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"mixed line ends and no final one", "a,b\r\nc,d\ne,f", {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {"carriage return before the end", "a,b\r", {{"a", "b"}}},
      {"empty lines skipped", "\na,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"empty fields", ",\n,x\n", {{"", ""}, {"", "x"}}},
      {"spaces belong to the field", " a , b\n", {{" a ", " b"}}},
      {"quoted with comma and doubled quote",
       "\"a,b\",\"say \"\"hi\"\"\"\n",
       {{"a,b", "say \"hi\""}}},
      {"quoted empty", "\"\",x\n", {{"", "x"}}},
      {"quoted line breaks kept",
       "\"one\ntwo\",\"three\r\nfour\"\n",
       {{"one\ntwo", "three\r\nfour"}}},
      {"lone carriage return is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"hash is no comment", "#a,b\n", {{"#a", "b"}}},
      {"utf-8 kept", "caf\xc3\xa9,\xe2\x82\xac\n", {{"caf\xc3\xa9", "\xe2\x82\xac"}}},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that a parse that appends, or returns early on empty input without
    // clearing, fails the comparison.
    Rows rows{{"stale"}};
    auto err = kvo::csv::parse(c.input, rows);
    EXPECT_TRUE(err.isOk()) << c.name << ": " << err.message();
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

struct BadCase {
  const char* name;
  std::string input;
  const char* message;
};

TEST(CsvParse, RejectedInputsNameTheLine) {
  const BadCase cases[] = {
      {"quote inside a bare field", "a,b\nc,d\"e\n",
       "csv: line 2: bare \" in non-quoted field (column 4)"},
      {"quote after leading space", "a, \"b\"\n",
       "csv: line 1: bare \" in non-quoted field (column 4)"},
      {"text after the closing quote", "\"a\"b,c\n",
       "csv: line 1: extraneous \" in quoted field (column 4)"},
      {"unclosed quote", "a,b\n\"c,d\n",
       "csv: line 2: quoted field is not closed before the end of the input"},
      {"short row", "a,b,c\n1,2,3\n\n4,5\n",
       "csv: line 4: wrong number of fields (expected 3, got 2)"},
      {"long row after a multi-line field", "a,b\n\"x\ny\",z,w\n",
       "csv: line 2: wrong number of fields (expected 2, got 3)"},
      {"line count goes on after a multi-line field", "a,b\n\"x\ny\",z\n1,2\"\n",
       "csv: line 4: bare \" in non-quoted field (column 4)"},
  };
  for (const auto& c : cases) {
    Rows rows{{"stale"}};
    auto err = kvo::csv::parse(c.input, rows);
    EXPECT_FALSE(err.isOk()) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    // A failure leaves no partial result: in the short-row case two good rows come before the bad
    // one, and the output must still be empty.
    EXPECT_TRUE(rows.empty()) << c.name;
  }
}

// Values are compared exactly. Underflow is accepted, so 1e-400 reads as 0, whereas overflow is
// refused in CellsThatDoNotParse.
TEST(CsvNumber, CellsThatParse) {
  struct Case {
    const char* cell;
    double value;
  };
  const Case cases[] = {
      {"0", 0},           {"22", 22},
      {"-7", -7},         {"+7", 7},
      {"1.5", 1.5},       {".5", 0.5},
      {"5.", 5},          {"1e6", 1e6},
      {"1E+06", 1e6},     {"-2.5e-07", -2.5e-7},
      {"007", 7},         {"1e-400", 0},
      {"5e-324", 5e-324}, {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0e999999999", 0},
  };
  for (const auto& c : cases) {
    // No expected value is -1, so a call that returns true without storing a result is caught.
    double v = -1;
    EXPECT_TRUE(kvo::csv::parseNumber(c.cell, v)) << c.cell;
    EXPECT_EQ(v, c.value) << c.cell;
  }
  for (const char* word : {"inf", "INF", "+Inf", "-infinity", "Infinity"}) {
    double v = 0;
    EXPECT_TRUE(kvo::csv::parseNumber(word, v)) << word;
    EXPECT_TRUE(std::isinf(v)) << word;
    EXPECT_EQ(v < 0, word[0] == '-') << word;
  }
  for (const char* word : {"nan", "NaN", "-nan", "+NAN"}) {
    double v = 0;
    // NaN compares unequal even to itself, so `isnan` has to stand in for an equality check.
    EXPECT_TRUE(kvo::csv::parseNumber(word, v)) << word;
    EXPECT_TRUE(std::isnan(v)) << word;
  }
}

TEST(CsvNumber, CellsThatDoNotParse) {
  for (const char* cell : {"",    " ",       "+",      "-",  ".",     "e5",     "1e",     "1e+",
                           "x23", "23x",     " 1",     "1 ", "1,5",   "1_000",  "0x10",   "1.2.3",
                           "--1", "infinit", "nan(1)", "in", "1e400", "-1e400", "1.8e308"}) {
    double v = 42;
    EXPECT_FALSE(kvo::csv::parseNumber(cell, v)) << "'" << cell << "'";
    // On failure the caller's variable keeps its old value, unlike `parse`, which empties its
    // output.
    EXPECT_EQ(v, 42) << cell;
  }
}

}  // namespace
