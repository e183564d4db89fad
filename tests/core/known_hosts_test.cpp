// SPDX-License-Identifier: MIT
#include "core/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using core::HostKey;
using core::KnownHosts;

// Drives the host key store with made-up keys and checks both the returned status and the exact
// text of the file. The small builders pack keys in SSH wire form, so a key made here compares
// equal to one read back from the file. Each fixture test works on a known_hosts path in its own
// temporary folder, where the first check() records a key and later calls are judged against it.
// The replace() cases take their expected lines from check() on a scratch file, so both ways of
// writing must agree on the line format.
std::string sshString(const std::string& s) {
  std::string out;
  // The length goes first as four bytes, highest first: for the 11 characters of "ssh-ed25519" the
  // shifts 24, 16, 8 and 0 give 00 00 00 0b.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
  return out + s;
}

// Two fills give keys of the same type and length that differ only in the last 32 bytes, which is
// enough to make them different keys.
HostKey ed25519(char fill) {
  return {"ssh-ed25519", sshString("ssh-ed25519") + sshString(std::string(32, fill))};
}

// This type carries the curve name between the type and the point. The point is 65 bytes: 0x04 for
// the uncompressed form, then two 32-byte coordinates.
HostKey ecdsa(char fill) {
  return {"ecdsa-sha2-nistp256", sshString("ecdsa-sha2-nistp256") + sshString("nistp256") +
                                     sshString("\x04" + std::string(64, fill))};
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder name holds the process id and the test name, so tests run in parallel processes do
// not share a file. Only the folder is made; path_ names a file that does not exist until a test
// or the store writes it.
class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qbx-known-hosts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; an old entry would turn a
    // first key into a changed one.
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
  const unsigned char raw[] = {0xe8, 0x4b, 0x12, 0xe4, 0x20, 0xe8, 0x70, 0x89, 0x28, 0x84, 0xa8,
                               0x37, 0x15, 0xb4, 0x5c, 0xa9, 0x2d, 0x54, 0xa5, 0xbc, 0x9b, 0x6a,
                               0x6d, 0x0a, 0xe7, 0xf6, 0xe8, 0xd3, 0x37, 0xfa, 0x29, 0x94};
  // Completes a blob of 4 + 11 + 4 + 32 = 51 bytes. The fingerprint covers all of them, length
  // fields included.
  blob += sshString(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  EXPECT_EQ(core::fingerprintSha256(blob), "SHA256:noVI8LjTQ+HJI+TbrOOI4tH/yDqcvlUlyBYtx2s4AY8");
}

TEST_F(KnownHostsTest, MissingFileMeansNothingRecorded) {
  KnownHosts kh(path_);
  std::vector<HostKey> keys;
  // A missing file is a success with no keys, unlike the damaged file further down, which is an
  // error.
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(KnownHosts::methodPreference(keys), "");
}

TEST_F(KnownHostsTest, FirstKeyIsRecordedPrivatelyInOpenSshForm) {
  KnownHosts kh(path_);
  HostKey key = ed25519('a');
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, key).isOk());

  std::string text = readAll(path_);
  // rfind with position 0 matches only at the start, so this is a prefix test. "AAAA" is fixed
  // because a blob begins with the length 00 00 00 0b, and three zero bytes encode to those four
  // letters.
  EXPECT_EQ(text.rfind("[127.0.0.1]:2222 ssh-ed25519 AAAA", 0), 0u) << text;
  // Without the final newline the next entry would be joined onto this line.
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<HostKey> keys;
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].algorithm, "ssh-ed25519");
  EXPECT_EQ(keys[0].blob, key.blob);
  EXPECT_TRUE(kh.check("127.0.0.1", 2222, key).isOk());  // same key again
}

TEST_F(KnownHostsTest, DefaultPortIsWrittenAsBareHost) {
  KnownHosts kh(path_);
  ASSERT_TRUE(kh.check("example.test", 22, ed25519('a')).isOk());
  // Port 22 gets neither brackets nor a port number, the form OpenSSH uses for its default port.
  EXPECT_EQ(readAll(path_).rfind("example.test ssh-ed25519 ", 0), 0u);
}

TEST_F(KnownHostsTest, ChangedKeyIsRefusedWithBothFingerprints) {
  KnownHosts kh(path_);
  HostKey first = ed25519('a'), second = ed25519('b');
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, first).isOk());
  core::Status st = kh.check("127.0.0.1", 2222, second);
  ASSERT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("127.0.0.1:2222"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(core::fingerprintSha256(first.blob)), std::string::npos);
  EXPECT_NE(st.message().find(core::fingerprintSha256(second.blob)), std::string::npos);
  // Nothing was added: the next look still refuses.
  EXPECT_FALSE(kh.check("127.0.0.1", 2222, second).isOk());
  std::vector<HostKey> keys;
  ASSERT_TRUE(kh.recorded("127.0.0.1", 2222, keys).isOk());
  // Still one key after two refusals, so a refused key is not kept beside the first.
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
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
  // If the lookup ignored the port, this second key would be refused as a change of the first.
  EXPECT_TRUE(kh.check("127.0.0.1", 2223, ed25519('b')).isOk());
  EXPECT_TRUE(kh.check("127.0.0.1", 22, ed25519('c')).isOk());
  EXPECT_TRUE(kh.check("localhost", 2222, ed25519('d')).isOk());
  // Each kept its own key.
  EXPECT_FALSE(kh.check("127.0.0.1", 2223, ed25519('a')).isOk());
  // 'c' is on record for port 22 of the same host, but port 2222 holds 'a', so it is refused here.
  EXPECT_FALSE(kh.check("127.0.0.1", 2222, ed25519('c')).isOk());
  EXPECT_TRUE(kh.check("127.0.0.1", 22, ed25519('c')).isOk());
}

TEST_F(KnownHostsTest, UnwritableFileRefusesTheFirstKey) {
  // A plain file stands where a folder is needed, so creating known_hosts below it fails even for
  // root, whom permission bits would not stop.
  fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  KnownHosts kh((blocker / "known_hosts").string());
  core::Status st = kh.check("127.0.0.1", 2222, ed25519('a'));
  ASSERT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("not trusted"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("127.0.0.1:2222"), std::string::npos) << st.message();
}

TEST_F(KnownHostsTest, DamagedFileIsAnErrorNotAnEmptyRecord) {
  // The line names the host and the type but has no key. Were it skipped, the address would look
  // new and whatever key came first would be trusted.
  std::ofstream(path_) << "[127.0.0.1]:2222 ssh-ed25519\n";
  KnownHosts kh(path_);
  EXPECT_FALSE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
}

TEST_F(KnownHostsTest, UserCommentsSurviveAnAddition) {
  std::ofstream(path_) << "# kept by hand\n";
  KnownHosts kh(path_);
  ASSERT_TRUE(kh.check("127.0.0.1", 2222, ed25519('a')).isOk());
  std::string text = readAll(path_);
  // The prefix spans both lines, so it also proves that the new entry comes directly after the
  // comment.
  EXPECT_EQ(text.rfind("# kept by hand\n[127.0.0.1]:2222 ssh-ed25519 ", 0), 0u) << text;
}

// The line OpenSSH would write for `key` under `name`.
std::string lineFor(const std::string& name, const HostKey& key) {
  fs::path tmp = fs::temp_directory_path() / ("qbx-line-" + std::to_string(::getpid()));
  // The scratch file must be absent: with an entry left in it, check() could refuse the key or the
  // result could hold more than one line.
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
  const std::string keyText = lineFor("[127.0.0.1]:2222", oldKey).substr(17);  // "ssh-ed25519 AAAA...\n"
  const std::string otherPort = lineFor("[127.0.0.1]:2223", ed25519('o'));
  const std::string newLine = lineFor("[127.0.0.1]:2222", newKey);
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the file after replace("127.0.0.1", 2222, newKey)
  };
  // The new line goes last in each case. In the second case the blank line after the removed entry
  // stays. In the fourth, substr(2) cuts off "x ", and both entries go although their key types
  // differ.
  const Case cases[] = {
      {"nothing recorded", "", newLine},
      {"own line goes, others and comments stay",
       "# by hand\n" + otherPort + "[127.0.0.1]:2222 " + keyText + "\n",
       "# by hand\n" + otherPort + "\n" + newLine},
      {"a shared line keeps its other names",
       "[127.0.0.1]:2222,backup.test " + keyText,
       "backup.test " + keyText + newLine},
      {"two keys of the address both go",
       "[127.0.0.1]:2222 " + keyText + "[127.0.0.1]:2222 " + lineFor("x", ecdsa('b')).substr(2),
       newLine},
      {"a revoked mark stays", "@revoked [127.0.0.1]:2222 " + keyText,
       "@revoked [127.0.0.1]:2222 " + keyText + newLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so the one with nothing before it also covers replace()
    // creating the file.
    fs::remove(path_);
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // replace() reads it.
    if (!c.before.empty()) std::ofstream(path_) << c.before;
    KnownHosts kh(path_);
    ASSERT_TRUE(kh.replace("127.0.0.1", 2222, newKey).isOk());
    EXPECT_EQ(readAll(path_), c.after);
  }
}

TEST(KnownHostsPreference, AsksForRecordedTypes) {
  HostKey rsa{"ssh-rsa", ""};
  EXPECT_EQ(KnownHosts::methodPreference({ed25519('a')}), "ssh-ed25519");
  // One RSA key asks for three methods, the SHA-2 ones first, because they sign with the same key.
  // The two ed25519 keys give one name, and the names follow the order of the keys.
  EXPECT_EQ(KnownHosts::methodPreference({rsa, ecdsa('a'), ed25519('a'), ed25519('b')}),
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519");
}

}  // namespace
