// SPDX-License-Identifier: MIT
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "ssh/hmac_sha1.h"

namespace {

namespace fs = std::filesystem;
using core::HostKey;
using core::KnownHosts;

// Runs KnownHosts against real files in a temporary folder and checks its answers, its refusal
// texts and the bytes left on disk. A test either lets check() record a first key or writes lines
// by hand, then asks through check(), recorded(), record() or replace(). The keys are synthetic: a
// fill character decides the key bytes, so equal characters give equal keys and different ones a
// changed key. The file is the state that calls, objects and forked processes share, so the order
// of calls within a test matters. Two tests, for fingerprints and method preference, need no file.
std::string sshString(const std::string& s) {
  std::string out;
  // An SSH string is a 4-byte length, high byte first, and then the bytes. "ssh-ed25519" has 11
  // characters, so its prefix is 00 00 00 0b.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
  return out + s;
}

// The type stands twice, in the algorithm field and at the start of the blob. The two must agree,
// because a line whose type differs from its blob's is refused as unreadable.
HostKey ed25519(char fill) {
  return {"ssh-ed25519", sshString("ssh-ed25519") + sshString(std::string(32, fill))};
}

// Three SSH strings: the type, the curve name and a 65-byte point, which is the byte 0x04 followed
// by 64 fill bytes.
HostKey ecdsa(char fill) {
  return {"ecdsa-sha2-nistp256", sshString("ecdsa-sha2-nistp256") + sshString("nistp256") +
                                     sshString("\x04" + std::string(64, fill))};
}

std::string base64(const std::string& bin) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bin.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would otherwise widen to a
    // negative number and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bin[i]) << 16) |
                       (static_cast<unsigned char>(bin[i + 1]) << 8) |
                       static_cast<unsigned char>(bin[i + 2]);
    // Four groups of six bits, highest first: "abc" is 0x616263 and gives "YWJj".
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One byte left fills two characters, the second with four zero bits: "a" gives "YQ==". When the
  // length is a multiple of three, neither branch runs.
  if (i + 1 == bin.size()) {
    const unsigned v = static_cast<unsigned char>(bin[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bin.size()) {
    // Two bytes left are 16 bits, which take three characters and one '=': "ab" gives "YWI=".
    const unsigned v =
        (static_cast<unsigned char>(bin[i]) << 16) | (static_cast<unsigned char>(bin[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// "<type> <base64>" as a known_hosts line writes a key.
std::string keyText(const HostKey& key) {
  return key.algorithm + " " + base64(key.blob);
}

// An unset variable comes back as null, which must be ruled out before a std::string is made from
// it. Only the exact text "true" counts.
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one by this result.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own folder and a path in it. The known_hosts file itself does not exist
// until the test or KnownHosts writes it.
class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test name keeps the tests of one run apart.
    // The name of a parameterized test contains a slash, so this can be more than one level deep
    // and needs create_directories below.
    dir_ = fs::temp_directory_path() /
           ("qbx-known-hosts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an aborted run with the same process id would bring in keys that are
    // already recorded.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "known_hosts").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST(Fingerprint, MatchesOpenSsh) {
  // ssh-keygen -lf on this key prints SHA256:noVI8LjTQ+HJI+TbrOOI4tH/yDqcvlUlyBYtx2s4AY8
  const std::string base64 = "AAAAC3NzaC1lZDI1NTE5AAAAIOhLEuQg6HCJKISoNxW0XKktVKW8m2ptCuf26NM3+imU";
  std::string blob = sshString("ssh-ed25519");
  // The 32 raw key bytes; wrapped as an SSH string after the type name they form the blob that is
  // hashed.
  const unsigned char raw[] = {0xe8, 0x4b, 0x12, 0xe4, 0x20, 0xe8, 0x70, 0x89, 0x28, 0x84, 0xa8,
                               0x37, 0x15, 0xb4, 0x5c, 0xa9, 0x2d, 0x54, 0xa5, 0xbc, 0x9b, 0x6a,
                               0x6d, 0x0a, 0xe7, 0xf6, 0xe8, 0xd3, 0x37, 0xfa, 0x29, 0x94};
  // The length is passed because the array has no terminating NUL.
  blob += sshString(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  EXPECT_EQ(core::fingerprintSha256(blob), "SHA256:noVI8LjTQ+HJI+TbrOOI4tH/yDqcvlUlyBYtx2s4AY8");
}

// No file is a success with no keys, unlike a damaged file, which is an error. With no keys there
// is no preference, so the method list is empty too.
TEST_F(KnownHostsTest, MissingFileMeansNothingRecorded) {
  KnownHosts kh(path_);
  std::vector<HostKey> keys;
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(KnownHosts::methodPreference(keys), "");
}

TEST_F(KnownHostsTest, FirstKeyIsRecordedPrivatelyInOpenSshForm) {
  KnownHosts kh(path_);
  HostKey key = ed25519('a');
  // The first check of an unknown address writes the key; the rest of the test looks at what this
  // call left behind.
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, key).isOk());

  std::string text = readAll(path_);
  // rfind with position 0 can match only at the start, so this is a prefix test. "AAAA" is the
  // base64 form of three zero bytes, the start of the blob's length field.
  EXPECT_EQ(text.rfind("[127.0.0.1]:2222 ssh-ed25519 AAAA", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
#ifndef _WIN32  // no mode bits on Windows
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  std::vector<HostKey> keys;
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  // An assertion that stops the test, because keys[0] is read next.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].algorithm, "ssh-ed25519");
  EXPECT_EQ(keys[0].blob, key.blob);
  EXPECT_TRUE(kh.check("127.0.0.1", 2222, key).isOk());  // same key again
}

TEST_F(KnownHostsTest, DefaultPortIsWrittenAsBareHost) {
  KnownHosts kh(path_);
  ASSERT_TRUE(kh.check("example.test", 22, ed25519('a')).isOk());
  // The space right after the name shows that neither brackets nor a port were written.
  EXPECT_EQ(readAll(path_).rfind("example.test ssh-ed25519 ", 0), 0u);
}

TEST_F(KnownHostsTest, ChangedKeyIsRefusedWithBothFingerprints) {
  KnownHosts kh(path_);
  HostKey first = ed25519('a'), second = ed25519('b');
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, first).isOk());
  // The refusal has to name the address and show the recorded and the offered fingerprint, so that
  // a user can compare them.
  core::Status st = kh.check("127.0.0.1", 2222, second);
  ASSERT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("127.0.0.1:2222"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(core::fingerprintSha256(first.blob)), std::string::npos);
  EXPECT_NE(st.message().find(core::fingerprintSha256(second.blob)), std::string::npos);
  // Nothing was added: the next look still refuses.
  EXPECT_FALSE(kh.check("127.0.0.1", 2222, second).isOk());
  std::vector<HostKey> keys;
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  EXPECT_EQ(keys.size(), 1u);
}

TEST_F(KnownHostsTest, KeyOfAnotherTypeCountsAsChanged) {
  // libssh2's own check answers "not found" here, which plain trust on first
  // use would take as a new server.
  KnownHosts kh(path_);
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
  core::Status st = kh.check("127.0.0.1", 2222, ecdsa('c'));
  ASSERT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("has changed"), std::string::npos) << st.message();
}

TEST_F(KnownHostsTest, OtherPortAndOtherNameAreSeparateEntries) {
  KnownHosts kh(path_);
  // Each of these four calls meets an address with nothing recorded, so each must succeed with a
  // different key. Host and port together form the address, and "localhost" is not treated as
  // 127.0.0.1.
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
  EXPECT_TRUE(kh.check("127.0.0.1", 2223, ed25519('b')).isOk());
  EXPECT_TRUE(kh.check("127.0.0.1", 22, ed25519('c')).isOk());
  EXPECT_TRUE(kh.check("localhost", 2222, ed25519('d')).isOk());
  // Each kept its own key.
  EXPECT_FALSE(kh.check("127.0.0.1", 2223, ed25519('a')).isOk());
  // Key 'c' is recorded for port 22 of the same host, and that must not make it valid for port
  // 2222.
  EXPECT_FALSE(kh.check("127.0.0.1", 2222, ed25519('c')).isOk());
  EXPECT_TRUE(kh.check("127.0.0.1", 22, ed25519('c')).isOk());
}

TEST_F(KnownHostsTest, UnwritableFileRefusesTheFirstKey) {
  // A regular file stands where a folder is needed, so nothing can be created below it. Unlike
  // permission bits, this also stops a run as root.
  fs::path blocker = dir_ / "not-a-folder";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // KnownHosts looks.
  std::ofstream(blocker) << "x";
  KnownHosts kh((blocker / "known_hosts").string());
  core::Status st = kh.check("127.0.0.1", 2222, ed25519('a'));
  ASSERT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("not trusted"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("127.0.0.1:2222"), std::string::npos) << st.message();
}

TEST_F(KnownHostsTest, DamagedFileIsAnErrorNotAnEmptyRecord) {
  // The line names the address and a type but has no key. Taken as "nothing recorded", it would
  // let any first key in.
  std::ofstream(path_) << "[127.0.0.1]:2222 ssh-ed25519\n";
  KnownHosts kh(path_);
  EXPECT_FALSE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
}

TEST_F(KnownHostsTest, UserCommentsSurviveAnAddition) {
  std::ofstream(path_) << "# kept by hand\n";
  KnownHosts kh(path_);
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
  std::string text = readAll(path_);
  // The comment must stay in front, unchanged, with the new entry on a line of its own after it.
  EXPECT_EQ(text.rfind("# kept by hand\n[127.0.0.1]:2222 ssh-ed25519 ", 0), 0u) << text;
}

// The line OpenSSH would write for `key` under `name`.
std::string lineFor(const std::string& name, const HostKey& key) {
  // The line comes from KnownHosts itself: check() records the key in an empty place and the file
  // is read back. A leftover file has to go first, or check() would compare against its key
  // instead of writing.
  fs::path tmp = fs::temp_directory_path() / ("qbx-line-" + std::to_string(::getpid()));
  fs::remove(tmp);
  const std::string host = name.front() == '[' ? name.substr(1, name.find(']') - 1) : name;
  const int port = name.front() == '[' ? std::stoi(name.substr(name.find("]:") + 2)) : 22;
  EXPECT_TRUE(KnownHosts(tmp.string()).check(host, port, key).isOk());
  std::string line = readAll(tmp);
  fs::remove(tmp);
  return line;
}

TEST_F(KnownHostsTest, ReplaceTouchesOnlyTheAddressesOwnEntries) {
  const HostKey oldKey = ed25519('a'), newKey = ecdsa('n');
  const std::string keyText =
      lineFor("[127.0.0.1]:2222", oldKey).substr(17);  // "ssh-ed25519 AAAA...\n"
  const std::string otherPort = lineFor("[127.0.0.1]:2223", ed25519('o'));
  const std::string newLine = lineFor("[127.0.0.1]:2222", newKey);
  struct Case {
    const char* name;
    std::string before;
    // Whether replace() reports success; where it does not, the row expects the file to be as
    // before.
    bool replaced;
    std::string after;  // the file after replace("127.0.0.1", 2222, newKey)
  };
  const std::string shared = "[127.0.0.1]:2222,backup.test " + keyText;
  const Case cases[] = {
      {"nothing recorded", "", true, newLine},
      {"own line goes, others and comments stay",
       "# by hand\n" + otherPort + "[127.0.0.1]:2222 " + keyText + "\n", true,
       "# by hand\n" + otherPort + "\n" + newLine},
      // The line is the user's to split: the change is refused, the file stays.
      {"a shared line is left to the user", shared, false, shared},
      {"two keys of the address both go",
       "[127.0.0.1]:2222 " + keyText + "[127.0.0.1]:2222 " + lineFor("x", ecdsa('b')).substr(2),
       true, newLine},
      {"a revoked mark stays", "@revoked [127.0.0.1]:2222 " + keyText, true,
       "@revoked [127.0.0.1]:2222 " + keyText + newLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts without a file. An empty "before" therefore tests a missing file, not an
    // empty one.
    fs::remove(path_);
    if (!c.before.empty()) std::ofstream(path_) << c.before;
    KnownHosts kh(path_);
    EXPECT_EQ(kh.replace("127.0.0.1", 2222, newKey).isOk(), c.replaced);
    EXPECT_EQ(readAll(path_), c.after);
  }
}

TEST(KnownHostsPreference, AsksForRecordedTypes) {
  // The blob is empty because the preference is expected to follow from the type name alone.
  HostKey rsa{"ssh-rsa", ""};
  EXPECT_EQ(KnownHosts::methodPreference({ed25519('a')}), "ssh-ed25519");
  // One RSA key serves three signature methods, so its type expands to all of them. The other
  // types follow in the order of the list, and the second ed25519 key adds no second entry.
  EXPECT_EQ(KnownHosts::methodPreference({rsa, ecdsa('a'), ed25519('a'), ed25519('b')}),
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519");
}

// A file hashed by OpenSSH's own tool: the names are gone, only
// |1|salt|HMAC-SHA1 remains, and the recorded keys must still be found.
TEST_F(KnownHostsTest, EntriesHashedBySshKeygenAreFound) {
#ifdef _WIN32
  // Not a missing install: a Windows program cannot run OpenSSH's Linux
  // tool. The lookup of hashed names is the same code on every system.
  GTEST_SKIP() << "ssh-keygen runs in the Linux build's test only";
#endif
  // A shell lookup that fails when the tool is absent. In CI that is a test failure, so that the
  // check cannot silently drop out; elsewhere the test is skipped.
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    if (inCi()) FAIL() << "ssh-keygen is missing";
    GTEST_SKIP() << "ssh-keygen is missing";
  }
  const HostKey a = ed25519('a'), b = ed25519('b'), c = ed25519('c');
  std::ofstream(path_) << "# kept by hand\n"
                       << "[127.0.0.1]:2222 " << keyText(a) << "\n"
                       << "example.test,192.0.2.7 " << keyText(b) << "\n";
  // Option -H rewrites the file in place with hashed names. The quotes keep a path with spaces in
  // one piece.
  const std::string cmd = "ssh-keygen -q -H -f '" + path_ + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string hashed = readAll(path_);
  // These make sure that the names are really gone. If clear names remained, the lookups below
  // could succeed without touching the hash code.
  ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos) << hashed;
  ASSERT_EQ(hashed.find("example.test"), std::string::npos) << hashed;
  ASSERT_NE(hashed.find("|1|"), std::string::npos) << hashed;

  KnownHosts kh(path_);
  struct Lookup {
    const char* host;
    int port;
    const HostKey* key;  // null: nothing recorded
  };
  const Lookup lookups[] = {{"127.0.0.1", 2222, &a},    {"example.test", 22, &b},
                            {"EXAMPLE.test", 22, &b},   {"192.0.2.7", 22, &b},
                            {"127.0.0.1", 22, nullptr}, {"example.test", 2222, nullptr}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(std::string(l.host) + ":" + std::to_string(l.port));
    std::vector<HostKey> keys;
    ASSERT_TRUE(kh.recorded(l.host, l.port, keys).isOk());
    ASSERT_EQ(keys.size(), l.key != nullptr ? 1u : 0u);
    // There is no key to compare with. Calling check() here would also record one and break the
    // file comparison at the end.
    if (l.key == nullptr) continue;
    EXPECT_EQ(keys[0].blob, l.key->blob);
    EXPECT_TRUE(kh.check(l.host, l.port, *l.key).isOk());
    core::Status st = kh.check(l.host, l.port, c);
    ASSERT_FALSE(st.isOk()) << "another key was trusted for a hashed entry";
    EXPECT_NE(st.message().find("has changed"), std::string::npos) << st.message();
  }
  EXPECT_EQ(readAll(path_), hashed) << "nothing is recorded beside a hashed entry";
}

struct PatternCase {
  const char* name;
  const char* hosts;  // the line's host field
  const char* host;
  int port;
  bool applies;
};

// Combines the folder fixture with a table row, so each row runs as a test with its own file.
class KnownHostsPattern : public KnownHostsTest,
                          public ::testing::WithParamInterface<PatternCase> {};

// A line whose host field names the address by pattern holds its key: another
// key is refused, not trusted on first use.
TEST_P(KnownHostsPattern, LineAppliesAsOpenSshMatchesIt) {
  const PatternCase& c = GetParam();
  const HostKey recordedKey = ed25519('a'), other = ed25519('b');
  std::ofstream(path_) << c.hosts << " " << keyText(recordedKey) << "\n";
  KnownHosts kh(path_);
  std::vector<HostKey> keys;
  // Asked before check(), because check() records the other key when the line does not apply, and
  // the count would then be 1 in both cases.
  ASSERT_TRUE(kh.recorded(c.host, c.port, keys).isOk());
  EXPECT_EQ(keys.size(), c.applies ? 1u : 0u);
  core::Status st = kh.check(c.host, c.port, other);
  // Where the line does not apply, the address is unknown and the other key is accepted as its
  // first.
  EXPECT_EQ(st.isOk(), !c.applies) << st.message();
  if (c.applies) {
    EXPECT_NE(st.message().find("has changed"), std::string::npos) << st.message();
    // The refusal must leave the recorded key valid.
    EXPECT_TRUE(kh.check(c.host, c.port, recordedKey).isOk());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KnownHostsPattern,
    ::testing::Values(
        PatternCase{"StarMatchesEveryName", "*", "host.test", 22, true},
        PatternCase{"StarMatchesBracketedPort", "*", "host.test", 2222, true},
        PatternCase{"SuffixPattern", "*.example.test", "a.example.test", 22, true},
        PatternCase{"SuffixPatternNotTheBareDomain", "*.example.test", "example.test", 22, false},
        PatternCase{"QuestionMarkIsOneCharacter", "host?.test", "host7.test", 22, true},
        PatternCase{"QuestionMarkIsNotTwo", "host?.test", "host77.test", 22, false},
        PatternCase{"PatternInsideBrackets", "[*.example.test]:2222", "a.example.test", 2222, true},
        PatternCase{"AnyPortOfOneHost", "[127.0.0.1]:*", "127.0.0.1", 40022, true},
        PatternCase{"BracketedFormIsNotPort22", "[127.0.0.1]:22", "127.0.0.1", 22, false},
        PatternCase{"BareNameIsPort22Only", "127.0.0.1", "127.0.0.1", 2222, false},
        PatternCase{"SecondNameOfAList", "one.test,[127.0.0.1]:2222,two.test", "127.0.0.1", 2222,
                    true},
        PatternCase{"LetterCaseDoesNotCount", "Host.Example.TEST", "host.example.test", 22, true},
        PatternCase{"LetterCaseOfTheNameDoesNotCount", "host.test", "HOST.test", 22, true},
        PatternCase{"NegationRulesTheLineOut", "*.example.test,!bad.example.test",
                    "bad.example.test", 22, false},
        PatternCase{"NegationSparesOthers", "*.example.test,!bad.example.test", "good.example.test",
                    22, true},
        PatternCase{"NegationAloneIsNoMatch", "!bad.example.test", "good.example.test", 22, false},
        PatternCase{"OtherName", "other.test", "host.test", 22, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One file content and the expected outcome when key 'b' is offered for the fixed address.
struct MarkerCase {
  const char* name;
  std::string content;  // the file; the address is srv.example.test:22
  const char* refusal;  // part of the refusal text of key 'b', or null when 'b' is recorded
};

class KnownHostsMarker : public KnownHostsTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(KnownHostsMarker, LinesThatCannotBeInterpretedRefuseTheirAddressOnly) {
  const MarkerCase& c = GetParam();
  std::ofstream(path_, std::ios::binary) << c.content;  // the bytes as given, CRs too
  KnownHosts kh(path_);
  core::Status st = kh.check("srv.example.test", 22, ed25519('b'));
  if (c.refusal == nullptr) {
    EXPECT_TRUE(st.isOk()) << st.message();
    std::vector<HostKey> keys;
    ASSERT_TRUE(kh.recorded("srv.example.test", 22, keys).isOk());
    // A newly recorded key goes to the end of the file, so it is the last one listed, whatever
    // stood before.
    EXPECT_EQ(keys.back().blob, ed25519('b').blob);
    return;
  }
  ASSERT_FALSE(st.isOk()) << "a key was trusted although the file may not allow it";
  EXPECT_NE(st.message().find(c.refusal), std::string::npos) << st.message();
  // What the connection trusts without asking must not list it either.
  std::vector<HostKey> keys;
  // Either outcome is fine here: recorded() may fail on such a file, but if it succeeds it must
  // not list the refused key.
  if (kh.recorded("srv.example.test", 22, keys).isOk()) {
    for (const HostKey& k : keys) EXPECT_NE(k.blob, ed25519('b').blob) << "listed as recorded";
  }
  EXPECT_NE(st.message().find("srv.example.test:22"), std::string::npos) << st.message();
  // Read in binary to match the way it was written; a text read could change the CR LF pairs on
  // some systems.
  std::ifstream in(path_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content)
      << "nothing is recorded";
}

// The rows below build their lines from these two: kB is the key the test offers, kA is a
// different one.
const HostKey kA = ed25519('a');
const HostKey kB = ed25519('b');

// A bad line counts only if it may concern the address. A damaged line for other.test is passed
// over, but a hashed name that cannot be decoded might be any host, so it refuses. A revoked key
// is refused although another line lists it, while revoking kA does not keep kB from being
// recorded. In the last row a blank line, an indented comment and a leading tab must not hide the
// entry for kA, so kB counts as a change.
INSTANTIATE_TEST_SUITE_P(
    Lines, KnownHostsMarker,
    ::testing::Values(
        MarkerCase{"CertAuthorityForTheAddress",
                   "@cert-authority *.example.test " + keyText(kA) + "\n", "@cert-authority"},
        MarkerCase{"CertAuthorityForOthersIsIgnored",
                   "@cert-authority *.other.test " + keyText(kA) + "\n", nullptr},
        MarkerCase{"CertAuthorityBesideARecordedKey",
                   "srv.example.test " + keyText(kB) + "\n@cert-authority * " + keyText(kA) + "\n",
                   "line 2"},
        MarkerCase{"UnknownMarker", "@trusted srv.example.test " + keyText(kA) + "\n",
                   "unknown marker @trusted"},
        MarkerCase{"RevokedKeyIsRefusedEvenWhenListed",
                   "srv.example.test " + keyText(kB) + "\n@revoked * " + keyText(kB) + "\n",
                   "revoked"},
        MarkerCase{"RevokedOtherKeyLeavesTheAddressUnknown",
                   "@revoked srv.example.test " + keyText(kA) + "\n", nullptr},
        MarkerCase{"DamagedKeyForTheAddress", "srv.example.test ssh-ed25519 AAAA%%%\n",
                   "cannot be read"},
        MarkerCase{"KeyTypeNotTheBlobs", "srv.example.test ssh-rsa " + base64(kA.blob) + "\n",
                   "cannot be read"},
        MarkerCase{"DamagedLineForOthersIsIgnored", "other.test ssh-ed25519\n", nullptr},
        MarkerCase{"HashedNameThatCannotBeRead", "|1|not base64|x " + keyText(kA) + "\n",
                   "hashed host name"},
        MarkerCase{"CrLfLinesAndBlankLines",
                   "\r\n   # comment\r\n\tsrv.example.test " + keyText(kA) + "\r\n",
                   "has changed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Several processes at once (fork): on Windows the lock is the same
// LockFileEx as the data file's, whose own tests cover it.
#ifndef _WIN32
// Processes connecting for the first time at once: each writes under the
// lock from the file as it is then, so no key is lost and no write is refused.
TEST_F(KnownHostsTest, ProcessesRecordingAtOnceLoseNoKey) {
  constexpr int kProcesses = 6;
  constexpr int kHostsEach = 8;
  // The start gate: children block reading from the pipe while a write end is open. When the
  // parent closes the last one, they all see end of file at once and compete for the file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      // Stays unset, because nothing is ever written to the pipe. The child closed its own copy of
      // the write end first; with that open, the read would never end.
      char go;
      (void)!::read(gate[0], &go, 1);  // all start when the gate closes
      KnownHosts kh(path_);
      int refused = 0;
      for (int h = 0; h < kHostsEach; ++h) {
        // The process and host numbers make 48 different names, such as "h2-5.test", so no two
        // calls compete for one address and every refusal is a failure.
        const std::string host = "h" + std::to_string(p) + "-" + std::to_string(h) + ".test";
        if (!kh.check(host, 2222, ed25519(static_cast<char>('A' + p))).isOk()) ++refused;
      }
      // Ends the child at once, so that it does not go on to run the remaining tests. The count is
      // at most 8 and fits in an exit status.
      std::_Exit(refused);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Reached only after the parent has closed the gate; waiting earlier would block forever.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first connections refused";
  }
  // Read after all children have ended, so a missing entry was lost and is not merely late.
  KnownHosts kh(path_);
  for (int p = 0; p < kProcesses; ++p) {
    for (int h = 0; h < kHostsEach; ++h) {
      const std::string host = "h" + std::to_string(p) + "-" + std::to_string(h) + ".test";
      std::vector<HostKey> keys;
      ASSERT_TRUE(kh.recorded(host, 2222, keys).isOk());
      EXPECT_EQ(keys.size(), 1u) << host << " lost";
    }
  }
  // Only the file and its lock may remain; any other name would be a leftover of writing.
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "known_hosts" || name == "known_hosts.lock") << "left behind: " << name;
  }
}

// Two first connections to one address that see different keys: one key is
// recorded, the other refused, whichever comes second.
TEST_F(KnownHostsTest, RacingFirstKeysForOneAddressTrustOnlyOne) {
  constexpr int kProcesses = 6;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char go;
      (void)!::read(gate[0], &go, 1);
      // The result travels as the exit status: 0 for accepted, 1 for refused.
      std::_Exit(
          KnownHosts(path_).check("127.0.0.1", 2222, ed25519(static_cast<char>('A' + p))).isOk()
              ? 0
              : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int accepted = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A refusal is an expected result here, so it is counted and not reported as an error.
    if (WEXITSTATUS(status) == 0) ++accepted;
  }
  // None would mean that the first key was refused too; more than one, that a process trusted its
  // key without seeing the one just written.
  EXPECT_EQ(accepted, 1);
  std::vector<HostKey> keys;
  ASSERT_TRUE(KnownHosts(path_).recorded("127.0.0.1", 2222, keys).isOk());
  EXPECT_EQ(keys.size(), 1u);
}
#endif  // _WIN32

TEST_F(KnownHostsTest, RecordAddsAKeyOnce) {
  KnownHosts kh(path_);
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
  // record() adds a second key to an address that already has one, where check() would refuse it.
  // The repeated call must succeed without adding a line, which the count of 2 confirms.
  ASSERT_TRUE(kh.record("127.0.0.1", 2222, ecdsa('c')).isOk());
  ASSERT_TRUE(kh.record("127.0.0.1", 2222, ecdsa('c')).isOk());
  std::vector<HostKey> keys;
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].algorithm, "ecdsa-sha2-nistp256");
  EXPECT_TRUE(kh.check("127.0.0.1", 2222, ecdsa('c')).isOk());
}

// A row label for failure messages and the host name that must be turned down.
struct RefusedName {
  const char* name;
  const char* host;
};

// A name the file's syntax would read as a pattern, a list, a marker, a
// hashed entry or a comment would record a key for other addresses.
TEST_F(KnownHostsTest, NamesThatWouldReadAsPatternsAreNotWritten) {
  const RefusedName names[] = {
      {"List", "a.test,b.test"}, {"Star", "*"},    {"Question", "h?"}, {"Negation", "!h"},
      {"Hashed", "|1|x"},        {"Marker", "@h"}, {"Comment", "#h"},  {"Blank", "a b"},
      {"LineFeed", "a\nb"},      {"Empty", ""}};
  KnownHosts kh(path_);
  // Port 22 is used because its names are written bare, without brackets around the special
  // characters. Both ways of writing a key have to refuse.
  for (const RefusedName& n : names) {
    EXPECT_FALSE(kh.check(n.host, 22, ed25519('a')).isOk()) << n.name;
    EXPECT_FALSE(kh.record(n.host, 22, ed25519('a')).isOk()) << n.name;
  }
  // The refusal must come before any write, so not even an empty file may appear.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(KnownHostsTest, ReplaceDropsTheAddresssOwnLinesClearAndHashed) {
  KnownHosts kh(path_);
  // A line hashed as OpenSSH writes it, made here from a known salt.
  const std::string salt(20, 's');
  // The salt is the HMAC key, and the message is the whole host field with brackets and port.
  const core::Sha1Digest mac = core::hmacSha1(salt, "[127.0.0.1]:2222");
  const std::string hashedName =
      "|1|" + base64(salt) + "|" + base64(std::string(mac.begin(), mac.end()));
  // Two lines belong to the address alone, one hashed and one clear. The comment, the other host
  // and the revoked mark are to stay.
  std::ofstream(path_) << "# mine\n"
                       << hashedName << " " << keyText(ed25519('a')) << "\n"
                       << "[127.0.0.1]:2222 " << keyText(ecdsa('a')) << "\n"
                       << "other.test " << keyText(ed25519('o')) << "\n"
                       << "@revoked [127.0.0.1]:2222 " << keyText(ed25519('r')) << "\n";
  // Shows that the new key conflicts with the file as it stands; the refusal writes nothing, so
  // replace() starts from the lines above.
  ASSERT_FALSE(kh.check("127.0.0.1", 2222, ed25519('n')).isOk());
  ASSERT_TRUE(kh.replace("127.0.0.1", 2222, ed25519('n')).isOk());
  // Both own lines are gone, the others keep their order, and the new key comes last.
  EXPECT_EQ(readAll(path_), "# mine\nother.test " + keyText(ed25519('o')) +
                                "\n@revoked [127.0.0.1]:2222 " + keyText(ed25519('r')) +
                                "\n[127.0.0.1]:2222 " + keyText(ed25519('n')) + "\n");
  EXPECT_TRUE(kh.check("127.0.0.1", 2222, ed25519('n')).isOk());
  EXPECT_TRUE(kh.check("other.test", 22, ed25519('o')).isOk());
  // A revoked key is not made the host's key.
  EXPECT_FALSE(kh.replace("127.0.0.1", 2222, ed25519('r')).isOk());
}

TEST_F(KnownHostsTest, ReplaceLeavesLinesNamingOtherHostsToTheUser) {
  // Each line covers the address but reaches beyond it, by pattern, by list or as a certificate
  // authority, so removing it would change what holds for other hosts.
  const std::string lines[] = {"*.test,[127.0.0.1]:* " + keyText(ed25519('a')) + "\n",
                               "[127.0.0.1]:2222,other.test " + keyText(ed25519('a')) + "\n",
                               "@cert-authority * " + keyText(ed25519('a')) + "\n"};
  for (const std::string& line : lines) {
    // Opening the stream truncates the file, so each round holds just its own line.
    std::ofstream(path_) << line;
    core::Status st = KnownHosts(path_).replace("127.0.0.1", 2222, ed25519('n'));
    EXPECT_FALSE(st.isOk()) << line;
    // The file must be unchanged: neither the line removed nor the new key added beside it.
    EXPECT_EQ(readAll(path_), line);
  }
}

}  // namespace
