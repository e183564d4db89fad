// SPDX-License-Identifier: MIT
#include "kvo/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks the JSON text layer in both directions: how numbers, strings and whole values are
// written, and how parsed text fills the fields of a C++ struct. The writing tests go from
// formatNumber() and quote() to JsonWriter and encode(), comparing output byte for byte. The
// reading tests call decode(), which fills a Sample through the readJson() overload defined here,
// and check both the error and which fields were left alone.
struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonNumber, ShortestDigitsPlainFromExponentMinus4To5) {
  // The rows sit on both sides of the borders: 0.0001 is plain and 1e-05 is not, 999999 is plain
  // and 1e+06 is not. Digits are the fewest that read back to the same double, so 0.1 + 0.2 needs
  // 17. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows as ...992.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {22, "22"},
      {-7, "-7"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {-2.5e-07, "-2.5e-07"},
      {100000, "100000"},
      {123456.75, "123456.75"},
      {999999, "999999"},
      {1e+06, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5e+300, "1.5e+300"},
      {1e+21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvo::formatNumber(c.value), c.text) << "value " << c.value;
  }
}

TEST(JsonNumber, InfinityAndNanHaveNoForm) {
  for (double v :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    kvo::JsonWriter w;
    w.number(v);
    EXPECT_FALSE(w.ok());
    // A value that cannot be encoded must leave the caller's string as it was, not half written.
    std::string out = "untouched";
    auto err = kvo::encode(nlohmann::json(v), out);
    EXPECT_EQ(err.code(), kvo::Error::Code::Json);
    EXPECT_EQ(out, "untouched");
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: stray continuation, cut sequence, overlong,
      // surrogate, above U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvo::quote(c.in), c.out);
}

// Keys in export texts keep <, > and & as they are; everything JSON needs
// escaped still is.
TEST(JsonString, EscapesWithoutHtmlForms) {
  EXPECT_EQ(kvo::quote("<a>&\"\\\n\x01\xff", /*escapeHtml=*/false), R"("<a>&\"\\\n\u0001\ufffd")");
}

TEST(JsonWriter, RecordMembersInTheOrderWritten) {
  kvo::JsonWriter w;
  w.beginObject();
  w.key("Zeta");
  w.string("z");
  w.key("Alpha");
  // integer() writes plain digits at any size, where number() would give 1e+06.
  w.integer(1000000);
  w.key("On");
  w.boolean(true);
  w.key("List");
  w.beginArray();
  w.integer(-1);
  w.number(0.5);
  w.null();
  // An empty object inside an array: it needs a comma before it and none inside, and the array
  // must go on correctly after it closes.
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("Sub");
  w.beginObject();
  w.key("a");
  w.boolean(false);
  w.endObject();
  w.endObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.text(),
            R"({"Zeta":"z","Alpha":1000000,"On":true,"List":[-1,0.5,null,{}],"Sub":{"a":false}})");
}

TEST(JsonWriter, GenericValuesSortMembersAndWriteEveryNumberAsDouble) {
  // Sorting is by byte, so B comes before a, Z before z, and the two-byte é after all ASCII names.
  // The largest 64-bit integer is written as a double too and loses digits:
  // 1.8446744073709552e+19.
  auto v = nlohmann::json::parse(
      R"({"b": 1000000, "a": [3, 2.50, {"z": null, "Z": "<"}], "\u00e9": true, "B": 100000,
          "n": -1e-5, "u": 18446744073709551615})");
  std::string out;
  ASSERT_TRUE(kvo::encode(v, out).isOk());
  EXPECT_EQ(out, R"({"B":100000,"a":[3,2.5,{"Z":"\u003c","z":null}],"b":1e+06,"n":-1e-05,)"
                 R"("u":1.8446744073709552e+19,)"
                 "\"\xc3\xa9\":true}");
}

// Imported text may nest far deeper than a call stack allows; the parser
// takes it, so the writer must too.
TEST(JsonWriter, DeeplyNestedGenericValues) {
  const std::size_t depth = 300000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  // "a" follows "b" in the text but is written first. The writer therefore has to pick up the
  // outer object again after coming out of the deepest level.
  text = "{\"b\":" + text + ",\"a\":{\"x\":{\"y\":[1e6]}}}";
  std::string out;
  ASSERT_TRUE(kvo::encode(nlohmann::json::parse(text), out).isOk());
  EXPECT_EQ(out, "{\"a\":{\"x\":{\"y\":[1e+06]}},\"b\":" + std::string(depth, '[') +
                     std::string(depth, ']') + "}");
}

TEST(JsonWriter, PutOverloadForGenericValues) {
  std::string out;
  ASSERT_TRUE(kvo::encodeRecord(nlohmann::json::parse(R"({"y":2,"x":"1"})"), out).isOk());
  EXPECT_EQ(out, R"({"x":"1","y":2})");
}

// The defaults differ from the values in the tests that expect a field to stay untouched, so a
// stray write shows.
struct Sample {
  std::string Name = "keep";
  std::int32_t Port = 7;
  bool AutoStart = false;
};

kvo::Error readJson(const nlohmann::json& obj, Sample& s) {
  // The reader gathers errors while the field() calls go on, so a failed field does not keep later
  // ones from being read. The result is asked for once, at the end.
  kvo::JsonReader r(obj);
  r.field("Name", s.Name);
  r.field("Port", s.Port);
  r.field("AutoStart", s.AutoStart);
  return r.error();
}

TEST(JsonReader, ExactNameBeforeCaseInsensitiveMatch) {
  Sample s;
  // "name" comes first in the text, yet the exact "Name" wins; "PORT" has no exact rival and
  // matches regardless of case.
  ASSERT_TRUE(kvo::decode(R"({"name":"lower","Name":"exact","PORT":22})", s).isOk());
  EXPECT_EQ(s.Name, "exact");
  EXPECT_EQ(s.Port, 22);
}

TEST(JsonReader, MissingMembersLeaveFieldsAndUnknownOnesAreIgnored) {
  Sample s;
  ASSERT_TRUE(kvo::decode(R"({"Other":1,"autostart":true})", s).isOk());
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Port, 7);
  EXPECT_TRUE(s.AutoStart);
  // null is accepted for a record and changes no field, unlike other values that are not objects.
  ASSERT_TRUE(kvo::decode("null", s).isOk());
  EXPECT_EQ(s.Name, "keep");
}

TEST(JsonReader, WrongTypeIsAnErrorButOtherFieldsAreStillRead) {
  Sample s;
  auto err = kvo::decode(R"({"Name":5,"Port":2.5,"AutoStart":true})", s);
  EXPECT_EQ(err.code(), kvo::Error::Code::Json);
  // Name and Port both have the wrong type here; the message must at least mention Name.
  EXPECT_NE(err.message().find("Name"), std::string::npos) << err.message();
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Port, 7);
  EXPECT_TRUE(s.AutoStart);
}

TEST(JsonReader, IntegersOutsideInt32AreErrors) {
  // One above and one below the int32 range, the largest unsigned 64-bit value, and a number in
  // quotes, which is not converted. The field keeps 7 instead of taking a wrapped value.
  for (const char* text : {R"({"Port":2147483648})", R"({"Port":-2147483649})",
                           R"({"Port":18446744073709551615})", R"({"Port":"22"})"}) {
    Sample s;
    EXPECT_EQ(kvo::decode(text, s).code(), kvo::Error::Code::Json) << text;
    EXPECT_EQ(s.Port, 7) << text;
  }
  Sample s;
  ASSERT_TRUE(kvo::decode(R"({"Port":-2147483648})", s).isOk());
  EXPECT_EQ(s.Port, std::numeric_limits<std::int32_t>::min());
}

// Imported values hold every number as floating point (1000000 is stored as
// 1e+06), and must still read back into the record's integer fields.
TEST(JsonReader, WholeFloatingPointNumbersReadIntoIntegers) {
  const struct {
    const char* text;
    std::int32_t port;
  } good[] = {{R"({"Port":1e+06})", 1000000},
              {R"({"Port":22.0})", 22},
              {R"({"Port":-0.0})", 0},
              {R"({"Port":2.147483647e+09})", 2147483647}};
  for (const auto& c : good) {
    Sample s;
    ASSERT_TRUE(kvo::decode(c.text, s).isOk()) << c.text;
    EXPECT_EQ(s.Port, c.port) << c.text;
  }
  // A fraction, one past the largest int32, and a value far outside it. Converting an out-of-range
  // double to an integer is undefined in C++, so the range has to be checked before the
  // conversion.
  for (const char* text :
       {R"({"Port":22.5})", R"({"Port":2.147483648e+09})", R"({"Port":1e300})"}) {
    Sample s;
    EXPECT_EQ(kvo::decode(text, s).code(), kvo::Error::Code::Json) << text;
    EXPECT_EQ(s.Port, 7) << text;
  }
}

TEST(JsonReader, NonObjectsAndBadTextAreErrors) {
  Sample s;
  EXPECT_EQ(kvo::decode("[1]", s).code(), kvo::Error::Code::Json);
  EXPECT_EQ(kvo::decode("{", s).code(), kvo::Error::Code::Json);
  EXPECT_EQ(kvo::decode("", s).code(), kvo::Error::Code::Json);
  EXPECT_EQ(s.Name, "keep");
}

}  // namespace
