// SPDX-License-Identifier: MIT
#include "setup/uuid.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "setup/transfer.h"

namespace {

// Checks the identifiers of setups: UUID takes bytes from a random source, overwrites two of them
// with fixed values and gives 32 lowercase hex digits, and newTransfer puts such an identifier
// into a record reset to defaults. A source passed as second argument makes the result predictable
// or makes it fail. The hex test alone accepts an empty string, so the length is checked as well.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(UuidTest, ThirtyTwoLowerHexDigitsWithFixedBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id;
    core::Status s = core::UUID(id);
    ASSERT_TRUE(s.isOk()) << s.message();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_TRUE(isLowerHex(id)) << id;
    // Characters 9-10 and 17-18, counting from 1.
    EXPECT_EQ(id.substr(8, 2), "40") << id;
    EXPECT_EQ(id.substr(16, 2), "80") << id;
    seen.insert(id);
  }
  // 14 bytes stay random, so a repeat among 2000 would point to a broken source, not to chance.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UuidTest, FixedBytesAreSetWhole) {
  // Not only the top bits: all other bits of bytes 4 and 8 are cleared too.
  auto allOnes = [](void* out, std::size_t len) {
    std::memset(out, 0xff, len);
    return platform::Error::none();
  };
  std::string id;
  ASSERT_TRUE(core::UUID(id, allOnes).isOk());
  EXPECT_EQ(id, "ffffffff40ffffff80ffffffffffffff");
}

TEST(UuidTest, FailingRandomSourceIsAnErrorNotAnIdentifier) {
  auto failing = [](void* out, std::size_t len) {
    // The buffer is filled before the failure is reported; none of it may reach `id`.
    std::memset(out, 0, len);
    return platform::Error::failure("secure random source failed: boom");
  };
  std::string id = "unchanged";
  core::Status s = core::UUID(id, failing);
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("boom"), std::string::npos) << s.message();
  EXPECT_EQ(id, "unchanged");
}

TEST(NewTransferTest, FreshRecordWithDefaults) {
  core::Transfer a;
  // A leftover value shows that the record is reset, not just filled in.
  a.Password = "left over";
  ASSERT_TRUE(core::newTransfer(a).isOk());
  EXPECT_EQ(a.TrID.size(), 32u);
  EXPECT_TRUE(isLowerHex(a.TrID));
  EXPECT_EQ(a.Name, "New FTP Transfer");
  EXPECT_EQ(a.Port, 22);
  EXPECT_EQ(a.Direction, 0);
  for (const std::string* field : {&a.Server, &a.LoginName, &a.Password, &a.LocalDir,
                                   &a.DirectionStr, &a.RemoteDir, &a.LastRunTime}) {
    EXPECT_EQ(*field, "");
  }
  core::Transfer b;
  ASSERT_TRUE(core::newTransfer(b).isOk());
  EXPECT_NE(a.TrID, b.TrID);
}

}  // namespace
