// SPDX-License-Identifier: MIT
#include "platform/secret.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace {

using qbxtest::modeOf;
using qbxtest::readFile;
using qbxtest::TempDir;
using qbxtest::writeFile;
namespace fs = std::filesystem;

// Drives protectSecret and unprotectSecret through a key file in a temporary folder, checking the
// shape of the blob, how the key file comes into being and what is refused. Protecting makes the
// key on first use while opening only reads it, so a test either lets protect() create the key or
// writes one beforehand. A blob is 41 bytes longer than its secret. Output strings are often
// filled with a marker first, to show that a failed call leaves them alone.
constexpr std::size_t kOverhead = 1 + 24 + 16;  // version, nonce, tag

class SecretTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp, since members are initialised in the order they are declared. This only
  // builds the path; no key exists until a test makes one.
  std::string keyFile = (tmp.path() / "secret.key").string();

  // Uses EXPECT because an ASSERT cannot return from a function that gives back a value; after a
  // failure the caller still gets whatever the blob holds.
  std::string protect(const std::string& plain) {
    std::string blob;
    platform::Error err = platform::protectSecret(keyFile, plain, blob);
    EXPECT_TRUE(err.isOk()) << err.message();
    return blob;
  }
};

TEST_F(SecretTest, RoundTripThroughBlobOfVersionNonceAndCiphertext) {
  // The explicit length keeps the zero byte and what follows it, so a secret handled as a C string
  // would come back cut short.
  const std::string plains[] = {"p", "correct horse battery staple", std::string("a\0b", 3),
                                "p\xc3\xa4sswort", std::string(4096, 'x')};
  for (const std::string& plain : plains) {
    std::string blob = protect(plain);
    ASSERT_EQ(blob.size(), kOverhead + plain.size());
    EXPECT_EQ(blob[0], '\x01');
    // A secret of a byte or three turns up among random bytes by chance; a
    // longer one only when it was stored in the clear.
    if (plain.size() >= 8) {
      EXPECT_EQ(blob.find(plain), std::string::npos);
    }
    std::string back;
    platform::Error err = platform::unprotectSecret(keyFile, blob, back);
    ASSERT_TRUE(err.isOk()) << err.message();
    EXPECT_EQ(back, plain);
  }
}

TEST_F(SecretTest, SameSecretGivesDifferentBlobs) {
  // Both calls use the same key, so the difference has to come from a fresh nonce; equal blobs
  // would give away equal secrets.
  EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(SecretTest, FirstUseCreatesPrivateKeyFileAndLeavesNothingElse) {
  // With no umask at all a file made with the defaults would be 0666.
  qbxtest::ScopedUmask mask(0);
  protect("x");
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // Comparing the whole listing also catches a temporary file left behind from making the key.
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(SecretTest, ExistingKeyIsUsedAndNeverReplaced) {
  const std::string key(32, '\x5a');
  writeFile(keyFile, key);
  // Needed because a key file that the group or others can read is refused, whatever its content.
  chmod(keyFile.c_str(), 0600);
  std::string blob = protect("pw");
  EXPECT_EQ(readFile(keyFile), key);
  // A second folder holding a copy of the same key opens the blob.
  TempDir other;
  const std::string copy = (other.path() / "secret.key").string();
  writeFile(copy, key);
  chmod(copy.c_str(), 0600);
  std::string back;
  ASSERT_TRUE(platform::unprotectSecret(copy, blob, back).isOk());
  EXPECT_EQ(back, "pw");
}

TEST_F(SecretTest, UnusableKeyFileIsAnErrorNeverUsed) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
  };
  // Each case breaks one rule: the first two have the right 32 bytes but too open a mode, the rest
  // a private mode but a wrong length, with 31 and 33 just either side.
  const Case cases[] = {
      {"readable by the group", std::string(32, 'k'), 0640},
      {"readable by everyone", std::string(32, 'k'), 0644},
      {"too short", std::string(31, 'k'), 0600},
      {"too long", std::string(33, 'k'), 0600},
      {"empty", std::string(), 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(keyFile, c.bytes);
    chmod(keyFile.c_str(), c.mode);
    std::string blob = "untouched";
    platform::Error err = platform::protectSecret(keyFile, "the-password", blob);
    EXPECT_FALSE(err.isOk());
    EXPECT_EQ(blob, "untouched");
    EXPECT_NE(err.message().find(keyFile), std::string::npos) << err.message();
    // Error texts may be shown or logged, so the secret must not appear in them.
    EXPECT_EQ(err.message().find("the-password"), std::string::npos);
    // Neither replaced nor repaired.
    EXPECT_EQ(readFile(keyFile), c.bytes);
    EXPECT_EQ(modeOf(keyFile), static_cast<unsigned>(c.mode));
  }
}

TEST_F(SecretTest, KeyFileThatIsAFolderIsAnError) {
  fs::create_directory(keyFile);
  std::string blob;
  EXPECT_FALSE(platform::protectSecret(keyFile, "pw", blob).isOk());
}

TEST_F(SecretTest, OpeningNeverCreatesAKey) {
  // Long enough and with the known version byte, so that neither length nor version is an obvious
  // reason to refuse it before the key is looked for.
  std::string blob(kOverhead + 2, '\x01');
  std::string plain = "untouched";
  EXPECT_FALSE(platform::unprotectSecret(keyFile, blob, plain).isOk());
  EXPECT_EQ(plain, "untouched");
  // A new key could not open an existing blob, and making one would hide that the old key is gone.
  EXPECT_FALSE(fs::exists(keyFile));
}

TEST_F(SecretTest, BlobsThatDoNotOpenAreErrors) {
  const std::string blob = protect("secret");
  std::string flipped = blob;
  // Index 41 lies past the version and nonce in this 47-byte blob, so the change must be caught by
  // authentication.
  flipped[kOverhead] ^= 0x01;
  std::string badVersion = blob;
  badVersion[0] = '\x02';
  TempDir other;
  const std::string otherKey = (other.path() / "secret.key").string();
  std::string otherBlob;
  // Same secret under a key made in the other folder: only the key differs.
  ASSERT_TRUE(platform::protectSecret(otherKey, "secret", otherBlob).isOk());

  struct Case {
    const char* name;
    std::string blob;
  };
  const Case cases[] = {
      {"changed byte", flipped},
      {"unknown version", badVersion},
      {"cut short", blob.substr(0, kOverhead - 1)},
      {"empty", ""},
      {"made under another key", otherBlob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = "untouched";
    EXPECT_FALSE(platform::unprotectSecret(keyFile, c.blob, plain).isOk());
    EXPECT_EQ(plain, "untouched");
  }
}

TEST_F(SecretTest, ConcurrentFirstUsesShareOneKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<std::string> blobs(kThreads);
  std::vector<std::string> errors(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads spin until all have been started, so that their calls overlap while the key file
    // is still missing. i is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      platform::Error err = platform::protectSecret(keyFile, "pw" + std::to_string(i), blobs[i]);
      errors[i] = err.message();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    std::string plain;
    // Opened with the key that ended up on disk: a thread that had sealed with a key of its own,
    // lost in the race, would fail here.
    ASSERT_TRUE(platform::unprotectSecret(keyFile, blobs[i], plain).isOk());
    EXPECT_EQ(plain, "pw" + std::to_string(i));
  }
}

}  // namespace
