// SPDX-License-Identifier: MIT
// Base64 and SHA-256 come from a different library on each system (libsodium,
// Windows' CryptoAPI and CNG); these cases hold both to the same answers.
#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Base64Case {
  const char* name;
  std::string bin;
  const char* padded;
  const char* unpadded;
};

// RFC 4648, section 10, and bytes that use the last two letters and every bit.
const Base64Case kBase64Cases[] = {
    {"Empty", "", "", ""},
    {"f", "f", "Zg==", "Zg"},
    {"fo", "fo", "Zm8=", "Zm8"},
    {"foo", "foo", "Zm9v", "Zm9v"},
    {"foob", "foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"HighBytes", std::string("\xfb\xff\xbf\x00\x10", 5), "+/+/ABA=", "+/+/ABA"},
    // Longer than one of CryptoAPI's 64-character lines: no line break may appear.
    {"LongerThanALine", std::string(60, '\x01'),
     "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB",
     "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB"},
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodesAndDecodesBack) {
  const Base64Case& c = GetParam();
  EXPECT_EQ(platform::toBase64(c.bin), c.padded);
  EXPECT_EQ(platform::toBase64(c.bin, false), c.unpadded);
  std::string back = "left over";
  ASSERT_TRUE(platform::fromBase64(c.padded, back));
  EXPECT_EQ(back, c.bin);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Test, ::testing::ValuesIn(kBase64Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored password that is not exactly Base64 is taken as the password
// itself, so a lenient decoder would turn such passwords into garbage.
struct RejectCase {
  const char* name;
  const char* text;
};

const RejectCase kRejectCases[] = {
    {"MissingPadding", "Zm8"},   {"TooMuchPadding", "Zm8=="},   {"PaddingInside", "Zg==Zm8="},
    {"Blank", "Zm9v Zm9v"},      {"LineBreak", "Zm9v\r\nZm9v"}, {"UrlAlphabet", "-_-_ABA="},
    {"BitsPastTheData", "Zh=="}, {"PlainPassword", "hunter2!"}, {"OneCharacter", "Z"},
};

class Base64RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Base64RejectTest, LeavesTheOutputAlone) {
  std::string out = "unchanged";
  EXPECT_FALSE(platform::fromBase64(GetParam().text, out));
  EXPECT_EQ(out, "unchanged");
}

INSTANTIATE_TEST_SUITE_P(NotStrictBase64, Base64RejectTest, ::testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Sha256Test, KnownDigests) {
  // FIPS 180-2 examples and the empty input.
  EXPECT_EQ(hex(platform::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(platform::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(platform::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(platform::sha256(std::string("\0\0", 2))),
            "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7");
}

}  // namespace
