// SPDX-License-Identifier: MIT
#include "setup/transfer.h"

#include <gtest/gtest.h>

namespace {

// A setup can be written only through its stored form, whose password the
// caller has protected: no JSON writer takes the in-memory record itself.
template <class T>
concept HasWriter = requires(kvo::JsonWriter& w, const T& v) {
  // The call is never run. The concept holds when some writeJson overload accepts the type, and
  // argument-dependent lookup finds overloads in the namespaces of the arguments.
  writeJson(w, v);
};
static_assert(!HasWriter<core::Transfer>);
// Keeps the check above meaningful: if the concept were false for everything, say after writeJson
// was renamed, the negative assertion alone would still hold.
static_assert(HasWriter<core::StoredTransfer>);

// Each field differs from its default, so one that is dropped on the way shows up. The
// backslashes, `<`, `>` and `&` are there for the escaping.
core::Transfer sample() {
  core::Transfer t;
  t.TrID = "0123456789ab40cd80ef0123456789ab";
  t.Name = "Nightly";
  t.Server = "sftp.example.org";
  t.Port = 2222;
  t.LoginName = "ann";
  t.Password = "clear-password";
  t.LocalDir = "C:\\out";
  t.Direction = 1;
  t.DirectionStr = "<-";
  t.RemoteDir = "/in & <new>";
  t.LastRunTime = "kept";
  t.WriteInPlace = true;
  t.KeyFile = "C:\\keys\\id_ed25519";
  return t;
}

std::string encode(const core::StoredTransfer& s) {
  std::string out;
  kvo::Error err = kvo::encodeRecord(s, out);
  EXPECT_TRUE(err.isOk()) << err.message();
  return out;
}

TEST(TransferJsonTest, StoredFormHasEveryMemberInOrderWithProtectedPassword) {
  const core::Transfer t = sample();
  EXPECT_EQ(encode({t, "UFJPVEVDVEVE"}),
            "{\"TrID\":\"0123456789ab40cd80ef0123456789ab\",\"Name\":\"Nightly\","
            "\"Server\":\"sftp.example.org\",\"Port\":2222,\"LoginName\":\"ann\","
            "\"Password\":\"UFJPVEVDVEVE\",\"LocalDir\":\"C:\\\\out\",\"Direction\":1,"
            "\"DirectionStr\":\"\\u003c-\",\"RemoteDir\":\"/in \\u0026 \\u003cnew\\u003e\","
            "\"LastRunTime\":\"kept\",\"WriteInPlace\":true,"
            "\"KeyFile\":\"C:\\\\keys\\\\id_ed25519\"}");
}

TEST(TransferJsonTest, EmptyRecordWritesEmptyAndZeroMembers) {
  const core::Transfer t;
  // Empty, zero and false members are written out, not left away.
  EXPECT_EQ(encode({t, ""}),
            "{\"TrID\":\"\",\"Name\":\"\",\"Server\":\"\",\"Port\":0,\"LoginName\":\"\","
            "\"Password\":\"\",\"LocalDir\":\"\",\"Direction\":0,\"DirectionStr\":\"\","
            "\"RemoteDir\":\"\",\"LastRunTime\":\"\",\"WriteInPlace\":false,\"KeyFile\":\"\"}");
}

TEST(TransferJsonTest, ReadsBackWhatWasWritten) {
  const core::Transfer t = sample();
  core::Transfer back;
  // The clear password stands in the stored place here, and decode hands it back as it was
  // written, without any unprotecting.
  kvo::Error err = kvo::decode(encode({t, t.Password}), back);
  ASSERT_TRUE(err.isOk()) << err.message();
  EXPECT_EQ(back.TrID, t.TrID);
  EXPECT_EQ(back.Name, t.Name);
  EXPECT_EQ(back.Server, t.Server);
  EXPECT_EQ(back.Port, t.Port);
  EXPECT_EQ(back.LoginName, t.LoginName);
  EXPECT_EQ(back.Password, t.Password);
  EXPECT_EQ(back.LocalDir, t.LocalDir);
  EXPECT_EQ(back.Direction, t.Direction);
  EXPECT_EQ(back.DirectionStr, "<-");
  EXPECT_EQ(back.RemoteDir, t.RemoteDir);
  EXPECT_EQ(back.LastRunTime, t.LastRunTime);
  EXPECT_TRUE(back.WriteInPlace);
  EXPECT_EQ(back.KeyFile, t.KeyFile);
}

// Records stored before key files existed load without one.
TEST(TransferJsonTest, RecordWithoutAKeyFileLoadsWithNone) {
  core::Transfer t;
  // Set beforehand so that the second decode must replace it; `fresh` shows the default instead.
  t.KeyFile = "stale";
  core::Transfer fresh;
  ASSERT_TRUE(kvo::decode(R"({"Name":"stored before key files","Password":"pw"})", fresh).isOk());
  EXPECT_EQ(fresh.KeyFile, "");
  ASSERT_TRUE(kvo::decode(R"({"keyfile":"/home/ann/.ssh/id_ecdsa"})", t).isOk());
  EXPECT_EQ(t.KeyFile, "/home/ann/.ssh/id_ecdsa");
}

// Records stored before the choice existed read as writing under a
// temporary name; a CSV import gives the choice as a number or a text.
TEST(TransferJsonTest, WriteInPlaceReadsFromEveryFormItComesIn) {
  struct Case {
    const char* json;
    bool expected;
  };
  for (const Case& c :
       {Case{R"({"WriteInPlace":true})", true}, Case{R"({"writeinplace":false})", false},
        Case{R"({"WriteInPlace":1})", true}, Case{R"({"WriteInPlace":0})", false},
        Case{R"({"WriteInPlace":"TRUE"})", true}, Case{R"({"WriteInPlace":"false"})", false}}) {
    SCOPED_TRACE(c.json);
    core::Transfer t;
    // Starting from the opposite value, a decode that left the field alone would fail.
    t.WriteInPlace = !c.expected;
    kvo::Error err = kvo::decode(c.json, t);
    ASSERT_TRUE(err.isOk()) << err.message();
    EXPECT_EQ(t.WriteInPlace, c.expected);
  }
  core::Transfer old;
  ASSERT_TRUE(kvo::decode(R"({"Name":"stored before the choice"})", old).isOk());
  EXPECT_FALSE(old.WriteInPlace);
  core::Transfer t;
  // A text that is no truth value is an error, not a silent false.
  EXPECT_FALSE(kvo::decode(R"({"WriteInPlace":"sometimes"})", t).isOk());
}

TEST(TransferJsonTest, MembersMatchWithoutLetterCaseAndUnknownOnesAreIgnored) {
  core::Transfer t;
  t.LocalDir = "untouched";
  // The array under "Extra" has to be skipped whole, or "remotedir" behind it would not be read.
  kvo::Error err = kvo::decode(
      R"({"trid":"id","NAME":"n","server":"h","port":22,"Direction":1,"Extra":[1,2],"remotedir":"r"})",
      t);
  ASSERT_TRUE(err.isOk()) << err.message();
  EXPECT_EQ(t.TrID, "id");
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.Server, "h");
  EXPECT_EQ(t.Port, 22);
  EXPECT_EQ(t.Direction, 1);
  EXPECT_EQ(t.RemoteDir, "r");
  // A member absent from the text keeps its value, so decoding into a used record mixes old and
  // new fields.
  EXPECT_EQ(t.LocalDir, "untouched");
}

TEST(TransferJsonTest, MemberOfWrongTypeIsAnErrorButOtherFieldsAreRead) {
  core::Transfer t;
  // The bad member stands between two good ones, and Name shows that reading goes on after it.
  // "22" as text is not turned into a number, though WriteInPlace does accept texts.
  kvo::Error err = kvo::decode(R"({"TrID":"id","Port":"22","Name":"n"})", t);
  EXPECT_FALSE(err.isOk());
  EXPECT_EQ(t.TrID, "id");
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.Port, 0);
}

TEST(DirectionStrTest, OneIsRemoteToLocalEverythingElseLocalToRemote) {
  const struct {
    std::int32_t direction;
    const char* text;
  } cases[] = {{0, "->"}, {1, "<-"}, {2, "->"}, {-1, "->"}};
  // 2 and -1 show that an unknown direction falls back to "->" and gives neither an empty text nor
  // an error.
  for (const auto& c : cases) EXPECT_EQ(core::directionStr(c.direction), c.text) << c.direction;
}

}  // namespace
