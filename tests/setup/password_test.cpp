// SPDX-License-Identifier: MIT
#include "setup/password.h"

#include <sys/stat.h>

#include <regex>

#include <sodium.h>

#include <gtest/gtest.h>

#include "platform/secret.h"
#include "platform/temp_dir.h"

namespace {

using qbxtest::TempDir;

class PasswordTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string keyFile = (tmp.path() / "secret.key").string();

  std::string protect(const std::string& clear) {
    std::string stored;
    core::Status s = core::protectPassword(keyFile, clear, stored);
    EXPECT_TRUE(s.isOk()) << s.message();
    return stored;
  }

  // The password read back from `stored` with `key`, which must succeed.
  static std::string unprotect(const std::string& key, const std::string& stored) {
    std::string clear = "not set";
    core::Status s = core::unprotectPassword(key, stored, clear);
    EXPECT_TRUE(s.isOk()) << s.message();
    return clear;
  }
  std::string unprotect(const std::string& stored) const { return unprotect(keyFile, stored); }
};

std::string base64(const std::string& bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

TEST_F(PasswordTest, EmptyStaysEmptyAndNeedsNoKey) {
  std::string stored = "x";
  ASSERT_TRUE(core::protectPassword(keyFile, "", stored).isOk());
  EXPECT_EQ(stored, "");
  EXPECT_EQ(unprotect(""), "");
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

TEST_F(PasswordTest, RoundTripThroughPaddedStandardBase64) {
  const std::regex base64("^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
  const std::string passwords[] = {
      "a", "ab", "abc", "  ", "s3cr3t!", "p\xc3\xa4ss w\xc3\xb6rd", std::string(300, 'z')};
  for (const std::string& clear : passwords) {
    SCOPED_TRACE(clear);
    const std::string stored = protect(clear);
    EXPECT_TRUE(std::regex_match(stored, base64)) << stored;
    // A short password turns up in random Base64 by chance; a long one must not.
    if (clear.size() >= 6) {
      EXPECT_EQ(stored.find(clear), std::string::npos);
    }
    EXPECT_EQ(unprotect(stored), clear);
  }
}

TEST_F(PasswordTest, TextThatIsNoBlobOfThisUserIsThePasswordItself) {
  protect("makes the key");
  // Clear texts from records stored before protection, some of them valid
  // Base64 by chance, and damaged stored forms.
  const std::string good = protect("secret");
  const std::string texts[] = {
      "hunter2",           "abcd",         "QUJD",      "AQ==",
      "not base64 at all", good.substr(4), good + "==", std::string(good.size() - 4, 'A') + "AAA="};
  for (const std::string& text : texts) {
    EXPECT_EQ(unprotect(text), text);
  }
}

// Blobs protected before they carried our marker keep the rule for text that
// does not open: it is the password itself.
TEST_F(PasswordTest, UnmarkedBlobMadeUnderAnotherKeyLoadsAsItsOwnText) {
  TempDir other;
  const std::string otherKey = (other.path() / "secret.key").string();
  std::string blob;
  ASSERT_FALSE(platform::protectSecret(otherKey, "secret", blob));
  const std::string stored = base64(blob);
  EXPECT_EQ(unprotect(otherKey, stored), "secret");
  protect("makes this user's key");
  EXPECT_EQ(unprotect(stored), stored);
  // And without any key at all.
  TempDir empty;
  EXPECT_EQ(unprotect((empty.path() / "secret.key").string(), stored), stored);
}

struct UnusableKey {
  const char* name;
  void (*spoil)(const std::string& keyFile, const std::string& otherKey);
  const char* why;  // part of the reason given
};

// A password we protected whose key cannot open it is never taken for the
// password: logging in with the protected text could only fail, and the user
// would see "authentication failed" instead of the reason.
TEST_F(PasswordTest, MarkedBlobThatDoesNotOpenIsAnErrorThatSaysWhy) {
  const UnusableKey cases[] = {
      {"KeyOpenToOtherUsers",
       [](const std::string& k, const std::string&) { chmod(k.c_str(), 0644); },
       "open to other users"},
      {"KeyFileMissing",
       [](const std::string& k, const std::string&) { std::filesystem::remove(k); }, "no key file"},
      {"AnotherKey",
       [](const std::string& k, const std::string& other) {
         std::filesystem::copy_file(other, k, std::filesystem::copy_options::overwrite_existing);
       },
       "does not open"},
      {"KeyCutShort",
       [](const std::string& k, const std::string&) { qbxtest::writeFile(k, "short"); }, "bytes"},
  };
  TempDir other;
  const std::string otherKey = (other.path() / "secret.key").string();
  std::string unused;
  ASSERT_TRUE(core::protectPassword(otherKey, "other", unused).isOk());
  for (const UnusableKey& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(keyFile);
    const std::string stored = protect("Tr0ub4dor&3");
    ASSERT_EQ(unprotect(stored), "Tr0ub4dor&3");
    c.spoil(keyFile, otherKey);
    std::string clear = "not set";
    core::Status s = core::unprotectPassword(keyFile, stored, clear);
    ASSERT_FALSE(s.isOk());
    EXPECT_EQ(clear, "");
    EXPECT_EQ(s.message().rfind("the stored password cannot be decrypted: ", 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.why), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find("Tr0ub4dor"), std::string::npos) << s.message();
  }
}

TEST_F(PasswordTest, ProtectionFailureIsAnErrorWithoutThePassword) {
  qbxtest::writeFile(keyFile, std::string(32, 'k'));
  chmod(keyFile.c_str(), 0644);
  std::string stored = "unchanged";
  core::Status s = core::protectPassword(keyFile, "Tr0ub4dor&3", stored);
  EXPECT_FALSE(s.isOk());
  EXPECT_EQ(stored, "unchanged");
  EXPECT_NE(s.message().find("Can not protect the password"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("Tr0ub4dor"), std::string::npos) << s.message();
}

}  // namespace
