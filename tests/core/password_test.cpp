// SPDX-License-Identifier: MIT
#include "core/password.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace {

using qbxtest::TempDir;

// Checks that a password survives protection under a key file and that text which can not be
// opened comes back as it is. Protecting reports a status and fills an output string, while
// unprotecting just returns a string, so a failed load shows only as the stored text itself. Each
// test has its own temporary folder, and the key file appears there when the first non-empty
// password is protected.
class PasswordTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Has to stay below tmp: members are initialised in the order of declaration, and this one uses
  // the folder.
  std::string keyFile = (tmp.path() / "secret.key").string();

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns a string.
  std::string protect(const std::string& clear) {
    std::string stored;
    core::Status s = core::protectPassword(keyFile, clear, stored);
    EXPECT_TRUE(s.isOk()) << s.message();
    return stored;
  }
};

TEST_F(PasswordTest, EmptyStaysEmptyAndNeedsNoKey) {
  std::string stored = "x";
  ASSERT_TRUE(core::protectPassword(keyFile, "", stored).isOk());
  EXPECT_EQ(stored, "");
  EXPECT_EQ(core::unprotectPassword(keyFile, ""), "");
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

TEST_F(PasswordTest, RoundTripThroughPaddedStandardBase64) {
  // Whole groups of four, then at most one padded group: two characters with "==" or three with
  // "=".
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
    EXPECT_EQ(core::unprotectPassword(keyFile, stored), clear);
  }
}

TEST_F(PasswordTest, TextThatIsNoBlobOfThisUserIsThePasswordItself) {
  // Creates the key first, so the texts below are turned down for what they are and not for want
  // of a key.
  protect("makes the key");
  // Clear texts from records stored before protection, some of them valid
  // Base64 by chance, and damaged stored forms.
  const std::string good = protect("secret");
  // The last row damages a real blob: its first four characters cut off, surplus padding added,
  // and text of equal length that is valid Base64 but decodes to zero bytes.
  const std::string texts[] = {
      "hunter2",           "abcd",         "QUJD",      "AQ==",
      "not base64 at all", good.substr(4), good + "==", std::string(good.size() - 4, 'A') + "AAA="};
  for (const std::string& text : texts) {
    EXPECT_EQ(core::unprotectPassword(keyFile, text), text);
  }
}

TEST_F(PasswordTest, BlobMadeUnderAnotherKeyLoadsAsItsOwnText) {
  TempDir other;
  const std::string otherKey = (other.path() / "secret.key").string();
  std::string stored;
  ASSERT_TRUE(core::protectPassword(otherKey, "secret", stored).isOk());
  // Gives this user a key, so the blob fails because the key is a different one.
  protect("makes this user's key");
  EXPECT_EQ(core::unprotectPassword(keyFile, stored), stored);
  // And without any key at all.
  TempDir empty;
  EXPECT_EQ(core::unprotectPassword((empty.path() / "secret.key").string(), stored), stored);
}

TEST_F(PasswordTest, ProtectionFailureIsAnErrorWithoutThePassword) {
  qbxtest::writeFile(keyFile, std::string(32, 'k'));
  // The key file exists but group and others can read it; protecting must fail and leave the
  // output string alone.
  chmod(keyFile.c_str(), 0644);
  std::string stored = "unchanged";
  core::Status s = core::protectPassword(keyFile, "Tr0ub4dor&3", stored);
  EXPECT_FALSE(s.isOk());
  EXPECT_EQ(stored, "unchanged");
  EXPECT_NE(s.message().find("Can not protect the password"), std::string::npos) << s.message();
  // Looks for only the first part of the password, so a shortened copy in the message is caught
  // too.
  EXPECT_EQ(s.message().find("Tr0ub4dor"), std::string::npos) << s.message();
}

}  // namespace
