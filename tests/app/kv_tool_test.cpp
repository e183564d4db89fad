// SPDX-License-Identifier: MIT
// Runs the built quorbelix-kv as a subprocess, on data files written by the
// store and on files put together byte by byte.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/store_fixture.h"

// Starts the command-line tool as a child process on a prepared data file and compares its exit
// status and output with what is expected. kv puts the fixture's file path before the command and
// calls tool, which routes the three standard streams through files in the test folder and reads
// the results once the child has ended. The data comes from a store, from the tool itself or from
// raw bytes. The expected status is 0 for success, 1 for a failed operation and 2 for wrong usage.
// Stores that prepare data live in an inner block, so they are gone before the tool opens the
// file.
extern char** environ;

namespace kvo::testing {
namespace {

// A status of -1 means the tool did not start or did not exit normally. No exit code equals it, so
// a status check then fails as well.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Read in binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A final newline adds no empty line: "a\nb\n" gives two. Tests use the count to require that an
// error message takes a single line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class KvToolTest : public StoreFixture {
 protected:
  // Runs the tool with `args`, `input` on standard input; standard output
  // goes to `stdoutPath` when given (for instance /dev/full).
  Result tool(const std::vector<std::string>& args, const std::string& input = "",
              const std::string& stdoutPath = "") {
    // The same three names serve each run and are truncated every time, so runs within one test
    // must follow one another.
    const auto in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    {
      // The block closes the stream, which flushes the input to disk before the child opens it.
      std::ofstream f(in, std::ios::binary | std::ios::trunc);
      f << input;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // With stdoutPath given, the output goes there and is not read back, so Result::out stays
    // empty.
    posix_spawn_file_actions_addopen(&actions, 1,
                                     stdoutPath.empty() ? out.c_str() : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{QBX_KV_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    Result r;
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and the child gets this process's environment.
    const int rc = posix_spawn(&pid, QBX_KV_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << QBX_KV_TOOL;
    // EXPECT_EQ does not end the function. Without this return, waitpid would be called with pid
    // 0, which waits for any child of the process group.
    if (rc != 0) return r;
    int wstatus = 0;
    // Waiting comes before the output files are read, since they are complete only once the child
    // has ended.
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus)) << "the tool did not exit normally";
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = stdoutPath.empty() ? readFile(out) : "";
    r.err = readFile(err);
    return r;
  }

  // Runs a command on the fixture's data file.
  Result kv(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), path());
    return tool(args, input);
  }

  // A set, so tests using it do not depend on the order in which the tool lists the keys.
  std::set<std::string> keySet() {
    Result r = kv({"keys"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto l = lines(r.out);
    return {l.begin(), l.end()};
  }
};

// The worked example of the record format: key "ab", value {"x":1}, and the
// deletion marker of the same key, written out byte by byte.
const unsigned char kExampleRecord[] = {0x3D, 0xE7, 0xAE, 0x5C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x61, 0x62,
                                        0x7B, 0x22, 0x78, 0x22, 0x3A, 0x31, 0x7D};
// The marker has no value bytes: 16 of header and 2 of key make 18, against 25 for the record with
// its 7-byte value. The offsets in the tests below build on these two sizes.
const unsigned char kExampleMarker[] = {0x99, 0x7E, 0x32, 0x7C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62};

// The length is passed because the records contain zero bytes, at which a plain C string would
// end.
std::string handMade(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// --- Usage ---------------------------------------------------------------------

TEST_F(KvToolTest, HelpAndUsageErrors) {
  Result help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quorbelix-kv FILE COMMAND [ARGS]\n")) << help.out;
  for (const char* command :
       {"stats", "keys", "get KEY", "put KEY JSON", "delete KEY", "delete-all SUBSTRING",
        "export [--prefix P | --key K]", "import-json [INPUT]", "import-csv --key-column N [INPUT]",
        "compact [--auto]", "check", "repair"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(tool({path(), "--help"}).status, 0);

  // Each of these must be refused with status 2 before the data file is touched. Malformed JSON
  // given to put counts as wrong usage here, while malformed input to import-json is a failed
  // operation with status 1.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {path()},
      {path(), "frobnicate"},
      {path(), "get"},
      {path(), "get", "a", "b"},
      {path(), "put", "k"},
      {path(), "put", "k", "{not json"},
      {path(), "keys", "--limit"},
      {path(), "keys", "--limit", "ten"},
      {path(), "keys", "--sorted"},
      {path(), "export", "--prefix", "a", "--key", "b"},
      {path(), "import-csv"},
      {path(), "import-csv", "--key-column", "x"},
      {path(), "compact", "--now"},
      {path(), "check", "extra"},
  };
  for (const auto& args : bad) {
    Result r = tool(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    // Exactly one line, so an error does not bring the whole help text with it.
    EXPECT_EQ(lines(r.err).size(), 1u) << joined << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("quorbelix-kv: ")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path())) << "a usage error must not create the file";
}

TEST_F(KvToolTest, ReadCommandsOnAMissingFileFailWithoutCreatingIt) {
  // delete and compact belong here too: they change data, but have nothing to work on without a
  // file. put is left out because it creates the file.
  for (const auto& args : std::vector<std::vector<std::string>>{{"stats"},
                                                                {"keys"},
                                                                {"get", "a"},
                                                                {"export"},
                                                                {"delete", "a"},
                                                                {"compact"},
                                                                {"check"}}) {
    Result r = kv(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(lines(r.err).size(), 1u) << args[0] << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// --- A data file written by the store ------------------------------------------

TEST_F(KvToolTest, ReadsAFileWrittenByTheStore) {
  {
    auto s = open();
    ASSERT_TRUE(s->Put("_config", Item{"Quorbelix 1.0.1", 1, true}).isOk());
    ASSERT_TRUE(s->Put("t1", Item{"first", 22, false}).isOk());
    ASSERT_TRUE(s->Put("t1", Item{"first again", 2222, false}).isOk());
    ASSERT_TRUE(s->Put("t2", Item{"second <&>", 23, true}).isOk());
    // Deleting a key that was not stored still appends a record, which the counts below rely on.
    ASSERT_TRUE(s->Delete("gone").isOk());
  }

  Result stats = kv({"stats"});
  EXPECT_EQ(stats.status, 0);
  // Four puts and one deletion make 5 records. The live keys are _config, t1 and t2, since the
  // second put of t1 replaces the first, so the ratio is 3 / 5 = 0.6.
  EXPECT_EQ(stats.out, "FillRatio: 0.6\nCapKeys: 5\nLenKeys: 3\n");

  EXPECT_EQ(keySet(), (std::set<std::string>{"_config", "t1", "t2"}));
  Result prefixed = kv({"keys", "t"});
  EXPECT_EQ(lines(prefixed.out).size(), 2u);
  Result limited = kv({"keys", "--limit", "1"});
  EXPECT_EQ(lines(limited.out).size(), 1u);
  // A limit of 0 means no keys, not an unlimited list.
  EXPECT_EQ(kv({"keys", "--limit", "0"}).out, "");

  Result get = kv({"get", "t2"});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "{\"Name\":\"second \\u003c\\u0026\\u003e\",\"Port\":23,\"On\":true}\n");
  EXPECT_EQ(get.err, "");

  Result missing = kv({"get", "gone"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kvo: key not found\n");

  Result all = kv({"export"});
  EXPECT_EQ(all.status, 0);
  // Compared as parsed JSON, so neither key order nor spacing matters. The single-key export below
  // pins the exact layout.
  EXPECT_EQ(nlohmann::json::parse(all.out),
            nlohmann::json::parse(R"({"_config":{"Name":"Quorbelix 1.0.1","Port":1,"On":true},
                                     "t1":{"Name":"first again","Port":2222,"On":false},
                                     "t2":{"Name":"second <&>","Port":23,"On":true}})"));
  Result one = kv({"export", "--key", "t1"});
  EXPECT_EQ(one.out, "{\n \"t1\" : {\"Name\":\"first again\",\"Port\":2222,\"On\":false}\n}\n");
  Result none = kv({"export", "--prefix", "zz"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\n\n}\n");
  Result absent = kv({"export", "--key", "gone"});
  EXPECT_EQ(absent.status, 1);
  // The opening brace is already written when the lookup fails, so standard output holds an
  // unfinished object. The exit status tells a caller to discard it.
  EXPECT_EQ(absent.out, "{\n");
  EXPECT_EQ(absent.err, "kvo: key not found\n");

  Result check = kv({"check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "records: 5, damaged: 0\n");
}

TEST_F(KvToolTest, ChangesReachTheFile) {
  // The value is stored as normalised JSON, not as typed: the get below shows sorted keys, 1000000
  // as 1e+06 and an escaped "<".
  EXPECT_EQ(kv({"put", "k1", R"({"b": 1000000, "a": [1, "<"]})"}).status, 0);
  EXPECT_EQ(kv({"put", "k2", "22"}).status, 0);
  // "--" ends the options, so the key "-dash" and the value "-5" are taken as plain arguments.
  EXPECT_EQ(kv({"put", "--", "-dash", "-5"}).status, 0);
  EXPECT_EQ(kv({"get", "k1"}).out, "{\"a\":[1,\"\\u003c\"],\"b\":1e+06}\n");
  EXPECT_EQ(kv({"get", "--", "-dash"}).out, "-5\n");
  Result blank = kv({"put", "", "1"});
  // A blank key is well-formed usage that the store refuses, hence 1 and not 2.
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "kvo: key can not be blank\n");

  EXPECT_EQ(kv({"delete", "k2"}).status, 0);
  EXPECT_EQ(keySet(), (std::set<std::string>{"k1", "-dash"}));
  EXPECT_EQ(kv({"delete-all", "1"}).status, 0);  // anywhere in the key
  EXPECT_EQ(keySet(), (std::set<std::string>{"-dash"}));

  // What the tool wrote, a store reads.
  auto s = open();
  std::string value;
  ASSERT_TRUE(s->GetBytes("-dash", value).isOk());
  EXPECT_EQ(value, "-5");
  // Three puts, the deletion of k2 and the one deletion made by delete-all add up to 5. The
  // refused blank key left no record.
  EXPECT_EQ(s->CapKeys, 5);
}

TEST_F(KvToolTest, ImportsFromAFileOrStandardInput) {
  const auto json = dir_ / "in.json";
  {
    std::ofstream f(json);
    // The entry with the empty key is passed over without failing the import, unlike put with an
    // empty key.
    f << R"({"a": {"y": 1, "x": 2}, "": "skipped"})";
  }
  EXPECT_EQ(kv({"import-json", json.string()}).status, 0);
  // Without a file argument, as with "-", the JSON comes from standard input.
  EXPECT_EQ(kv({"import-json"}, R"({"b": true})").status, 0);
  EXPECT_EQ(kv({"import-json", "-"}, R"({"c": null})").status, 0);
  EXPECT_EQ(keySet(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(kv({"get", "a"}).out, "{\"x\":2,\"y\":1}\n");

  Result bad = kv({"import-json"}, "{\"d\":");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(lines(bad.err).size(), 1u) << bad.err;
  Result noFile = kv({"import-json", (dir_ / "absent.json").string()});
  EXPECT_EQ(noFile.status, 1);

  // Columns count from 0, so 1 picks "id" and the rows become t1 and t2. The key column stays in
  // the stored object, and 23 is stored as a number.
  Result csv = kv({"import-csv", "--key-column", "1"}, "port,id\n22,t1\n23,t2\n");
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(lines(csv.out).size(), 2u) << csv.out;
  EXPECT_EQ(kv({"get", "t2"}).out, "{\"id\":\"t2\",\"port\":23}\n");
  // With two fields the highest index is 1, so 2 is refused. This run also covers the
  // "--key-column=N" spelling.
  Result past = kv({"import-csv", "--key-column=2"}, "port,id\n22,t3\n");
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.err, "kvo: key index is greater than number of fields\n");
  // A negative index succeeds but stores nothing: t4 is absent from the key set at the end.
  Result negative = kv({"import-csv", "--key-column", "-1"}, "port,id\n22,t4\n");
  EXPECT_EQ(negative.status, 0);
  Result malformed = kv({"import-csv", "--key-column", "0"}, "a,b\n1\n");
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.err, "csv: line 2: wrong number of fields (expected 2, got 1)\n");
  // The keys d, t3 and t4 are absent, so neither the failed imports nor the negative index left
  // anything behind.
  EXPECT_EQ(keySet(), (std::set<std::string>{"a", "b", "c", "t1", "t2"}));
}

TEST_F(KvToolTest, CompactKeepsOneRecordPerLiveKey) {
  {
    auto s = open();
    // Fifty versions of one key, then a put and a deletion of another, make 52 records with a
    // single live key.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->Put("k", nlohmann::json(i)).isOk());
    ASSERT_TRUE(s->Put("other", nlohmann::json(1)).isOk());
    ASSERT_TRUE(s->Delete("other").isOk());
  }
  Result autoRun = kv({"compact", "--auto"});  // 52 records: too few to be due
  EXPECT_EQ(autoRun.status, 0);
  EXPECT_TRUE(autoRun.out.starts_with("not compacted")) << autoRun.out;
  // The count is unchanged, so the automatic run left the file as it was.
  EXPECT_EQ(kv({"check"}).out, "records: 52, damaged: 0\n");

  Result compact = kv({"compact"});
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(compact.out, "compacted: records 52 -> 1\n");
  EXPECT_EQ(kv({"check"}).out, "records: 1, damaged: 0\n");
  // Compaction must keep the newest version, the 49 of the last loop pass.
  EXPECT_EQ(kv({"get", "k"}).out, "49\n");
}

TEST_F(KvToolTest, WritingToAFullStandardOutputFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  setBytes(handMade(kExampleRecord, sizeof kExampleRecord));
  // Writes to /dev/full fail with "no space left". So short an export can sit in a buffer until
  // the final flush, so the tool has to notice an error there too.
  Result r = tool({path(), "export"}, "", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

// --- Files made by hand --------------------------------------------------------

TEST_F(KvToolTest, ReadsTheWorkedExampleMadeByHand) {
  setBytes(handMade(kExampleRecord, sizeof kExampleRecord));
  EXPECT_EQ(kv({"get", "ab"}).out, "{\"x\":1}\n");
  EXPECT_EQ(kv({"export"}).out, "{\n \"ab\" : {\"x\":1}\n}\n");
  EXPECT_EQ(kv({"check"}).out, "records: 1, damaged: 0\n");

  appendBytes(handMade(kExampleMarker, sizeof kExampleMarker));
  // The marker is a second record and leaves no live key, so the ratio is 0 / 2.
  EXPECT_EQ(kv({"stats"}).out, "FillRatio: 0\nCapKeys: 2\nLenKeys: 0\n");
  EXPECT_EQ(kv({"get", "ab"}).status, 1);
  Result check = kv({"check"});
  // A deletion marker is a sound record and does not make check fail.
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "records: 2, damaged: 0\n");
}

TEST_F(KvToolTest, CheckReportsEachDamagedRecordWithItsOffset) {
  setBytes(handMade(kExampleRecord, sizeof kExampleRecord));     // offset 0
  appendBytes(handMade(kExampleRecord, sizeof kExampleRecord));  // offset 25
  appendBytes(handMade(kExampleMarker, sizeof kExampleMarker));  // offset 50
  appendBytes(handMade(kExampleRecord, sizeof kExampleRecord));  // offset 68
  // Skips the 16-byte header and the 2-byte key, then 3 bytes into the value. The lengths stay
  // intact, so check can still step to the next record: 25 + 25 = 50, then 50 + 18 = 68.
  corruptByte(25 + 16 + 2 + 3);  // a value byte of the second record
  corruptByte(50 + 17);          // the key of the marker

  Result check = kv({"check"});
  EXPECT_EQ(check.status, 1);
  const auto l = lines(check.out);
  ASSERT_EQ(l.size(), 3u) << check.out;
  // The computed checksum depends on how corruptByte alters the byte, so the comparison stops
  // before it.
  EXPECT_TRUE(l[0].starts_with("offset 25: checksum mismatch: stored 3de7ae5c, computed ")) << l[0];
  EXPECT_TRUE(l[1].starts_with("offset 50: checksum mismatch: stored 997e327c, computed ")) << l[1];
  EXPECT_EQ(l[2], "records: 4, damaged: 2");
}

TEST_F(KvToolTest, CheckStopsAtLengthsThatCannotBeTrue) {
  struct Case {
    const char* name;
    std::string tail;
    const char* line;
  };
  // Each tail follows one sound record of 25 bytes, so the damage is reported at offset 25. In the
  // last case the lengths add up to 4294967294, beyond a signed 32-bit integer, and the sum must
  // not wrap round to something that seems to fit.
  const Case cases[] = {
      {"header cut short", std::string(5, '\x01'), "offset 25: header cut short: 5 of 16 bytes"},
      {"negative key length", rawHeader(0, -1, 4) + "abcd",
       "offset 25: negative length: key -1, value 4"},
      {"negative value length", rawHeader(0, 1, -2147483647) + "k",
       "offset 25: negative length: key 1, value -2147483647"},
      {"value past the end", rawHeader(0, 2, 100) + "abxyz",
       "offset 25: record cut short: key 2 and value 100 bytes, 5 bytes left in the file"},
      {"huge key", rawHeader(0, 2147483647, 2147483647),
       "offset 25: record cut short: key 2147483647 and value 2147483647 bytes, 0 bytes left in "
       "the file"},
  };
  for (const auto& c : cases) {
    setBytes(handMade(kExampleRecord, sizeof kExampleRecord) + c.tail);
    Result check = kv({"check"});
    EXPECT_EQ(check.status, 1) << c.name;
    // The sound record and the damaged tail make 2. A tail counts as one damaged record, whatever
    // its length.
    EXPECT_EQ(check.out, std::string(c.line) + "\nrecords: 2, damaged: 1\n") << c.name;
  }
}

// Damage before the last record does not end the count: past it the next
// sound record is found, and every record after it is counted.
TEST_F(KvToolTest, CheckCountsTheRecordsAfterDamage) {
  // Each record takes 16 + 2 + 3 = 21 bytes, which gives the offsets of the four.
  const std::string ab = record::assemble("ab", "[1]", 0);  // offset 0, 21 bytes
  const std::string cd = record::assemble("cd", "[2]", 0);  // offset 21
  const std::string ef = record::assemble("ef", "[3]", 0);  // offset 42
  const std::string gh = record::assemble("gh", "[4]", 0);  // offset 63
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;  // the start of the damage's line
    const char* resumes;
  };
  // In the first case 84 bytes less 21 for "ab" and 16 for the header leave the 47 reported. In
  // the garbage case each length reads as 0x7f7f7f7f, or 2139062143, and the search resumes at 21
  // + 16 = 37. In the last case the short length would lead to offset 41, one byte before "ef",
  // yet reading must resume at 42.
  const Case cases[] = {
      {"key length past the end", ab + rawHeader(0, 0x40000002, 3) + "cd[2]" + ef + gh,
       "offset 21: record cut short: key 1073741826 and value 3 bytes, 47 bytes left in the file",
       "; 21 damaged bytes, sound records again from offset 42"},
      {"negative value length", ab + rawHeader(0, 2, -3) + "cd[2]" + ef + gh,
       "offset 21: negative length: key 2, value -3",
       "; 21 damaged bytes, sound records again from offset 42"},
      {"garbage between records", ab + std::string(16, '\x7f') + cd + ef,
       "offset 21: record cut short: key 2139062143 and value 2139062143 bytes, 42 bytes left in "
       "the file",
       "; 16 damaged bytes, sound records again from offset 37"},
      {"value length one short", ab + rawHeader(0, 2, 2) + "cd[2]" + ef + gh,
       "offset 21: checksum mismatch: stored 00000000, computed ",
       "; 21 damaged bytes, sound records again from offset 42"},
  };
  for (const auto& c : cases) {
    setBytes(c.bytes);
    Result check = kv({"check"});
    EXPECT_EQ(check.status, 1) << c.name;
    const auto l = lines(check.out);
    ASSERT_EQ(l.size(), 2u) << c.name << "\n" << check.out;
    EXPECT_TRUE(l[0].starts_with(c.line)) << c.name << "\n" << l[0];
    // Start and end are compared separately because a checksum line has the computed value in
    // between.
    EXPECT_TRUE(l[0].ends_with(c.resumes)) << c.name << "\n" << l[0];
    // Three sound records and one damaged stretch give 4 in each case.
    EXPECT_EQ(l[1], "records: 4, damaged: 1") << c.name;
  }
}

TEST_F(KvToolTest, GetRefusesAValueWhoseChecksumFails) {
  setBytes(record::assemble("ab", "[1]", 0) + record::assemble("cd", "[22]", 0));
  // "ab" takes 21 bytes, so this hits the third byte of the value "[22]". The lengths and the key
  // stay readable, and the damage shows in the checksum.
  corruptByte(21 + 16 + 2 + 2);  // "[22]" becomes another value of the same length

  Result get = kv({"get", "cd"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(lines(get.err).size(), 1u) << get.err;
  EXPECT_TRUE(get.err.starts_with(
      "kvo: the record of key \"cd\" at offset 21 is damaged: checksum mismatch"))
      << get.err;

  // One damaged value must not keep the other keys from being read.
  Result sound = kv({"get", "ab"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "[1]\n");
}

TEST_F(KvToolTest, TornTailStillReadsThenRepairCutsIt) {
  // Of the second record's 21 bytes 20 are kept, so one value byte is missing and the file is 25 +
  // 20 = 45 bytes long.
  setBytes(handMade(kExampleRecord, sizeof kExampleRecord) +
           record::assemble("cd", "[2]", 0).substr(0, 20));  // header and key, value cut

  // Reading works on what loaded, with the damage said on standard error.
  Result keys = kv({"keys"});
  // Status 0 although the file is damaged: the warning goes to standard error, so standard output
  // still holds just the keys.
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out, "ab\n");
  EXPECT_NE(keys.err.find("warning"), std::string::npos) << keys.err;
  EXPECT_NE(keys.err.find("repair"), std::string::npos) << keys.err;

  // Changes are refused, and nothing lands after the damaged bytes.
  Result put = kv({"put", "ef", "1"});
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(fileSize(), 45);

  Result repair = kv({"repair"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_NE(repair.out.find("from 45 to 25 bytes"), std::string::npos) << repair.out;
  EXPECT_NE(repair.out.find("copy of the damaged file: "), std::string::npos) << repair.out;
  EXPECT_EQ(fileSize(), 25);
  EXPECT_EQ(kv({"check"}).out, "records: 1, damaged: 0\n");

  // A second repair must find nothing left to do and still succeed.
  Result again = kv({"repair"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.starts_with("nothing to repair")) << again.out;

  // Once the tail is cut off, changes are accepted again.
  EXPECT_EQ(kv({"put", "ef", "1"}).status, 0);
  EXPECT_EQ(keySet(), (std::set<std::string>{"ab", "ef"}));
}

// A flipped bit in the first of three records: the records after it are
// read, changes are refused, and repair keeps them while dropping the damage.
TEST_F(KvToolTest, DamageBeforeTheLastRecordIsRepairedAroundNotCutOff) {
  std::string bytes = record::assemble("ab", "[1]", 0) + record::assemble("cd", "[2]", 0) +
                      record::assemble("ef", "[3]", 0);
  // Flips one bit in the first byte of the key length, so the record's own lengths no longer tell
  // where the next one starts.
  bytes[record::kKeyLenOffset] ^= 0x40;  // the key length now runs past the end
  setBytes(bytes);

  EXPECT_EQ(keySet(), (std::set<std::string>{"cd", "ef"}));
  Result keys = kv({"keys"});
  EXPECT_NE(keys.err.find("damaged before its last record"), std::string::npos) << keys.err;
  EXPECT_EQ(kv({"put", "gh", "1"}).status, 1);
  // The refused put must leave the file at its 63 bytes.
  EXPECT_EQ(fileSize(), static_cast<std::int64_t>(bytes.size()));

  Result repair = kv({"repair"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  // Cutting the file at the damage would lose "cd" and "ef" too, so repair has to write the sound
  // records anew.
  EXPECT_NE(repair.out.find("rewrote"), std::string::npos) << repair.out;
  EXPECT_EQ(kv({"check"}).out, "records: 2, damaged: 0\n");
  EXPECT_EQ(keySet(), (std::set<std::string>{"cd", "ef"}));
  EXPECT_EQ(kv({"put", "gh", "1"}).status, 0);
}

}  // namespace
}  // namespace kvo::testing
