// SPDX-License-Identifier: MIT
#include "ssh/hmac_sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Checks SHA-1 and HMAC-SHA1 against known answers: an input goes through core::sha1 or
// core::hmacSha1, hex() turns the digest into lowercase text, and that text is compared with the
// expected string. Both tests are tables walked by one loop, and a mismatch prints the row's name
// and lets the later rows run. The helpers above each table build long or unprintable inputs, and
// no state is shared between the tests.
std::string hex(const core::Sha1Digest& d) {
  std::string out;
  // Two hex digits and the NUL that snprintf adds; with less room the second digit would be cut
  // off.
  char buf[3];
  for (std::uint8_t b : d) {
    // The zero padding keeps the width fixed: 0x0b gives "0b", not "b", so 20 bytes always make 40
    // characters.
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Sha1Case {
  const char* name;
  std::string data;
  const char* digest;
};

TEST(Sha1, KnownAnswers) {
  // SHA-1 appends one marker byte and an 8-byte length before it fills up the 64-byte block. So 55
  // bytes just fit one block (55 + 1 + 8 = 64) and 56 need a second; likewise 119 fill two blocks
  // and 120 need a third.
  const Sha1Case cases[] = {
      // RFC 3174, section 7.3.
      {"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"MillionA", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"TenTimes64", repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      // The lengths around the padding's block boundaries.
      {"A55", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"A56", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"A63", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {"A64", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"A65", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {"A119", std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {"A120", std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
  };
  for (const Sha1Case& c : cases) {
    EXPECT_EQ(hex(core::sha1(c.data)), c.digest) << c.name;
  }
}

struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* mac;
};

// Appends one char at a time, so the length comes from the list and a zero byte would not end the
// string.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(HmacSha1, Rfc2202TestCases) {
  // HMAC first hashes a key longer than the 64-byte block and pads a shorter one with zeros. The
  // 80-byte keys take the first path, the others the second.
  const HmacCase cases[] = {
      {"Case1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Case2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"Case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"Case4", bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
                       0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}),
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"Case5", std::string(20, '\x0c'), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"Case6KeyLongerThanBlock", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"Case7KeyAndDataLongerThanBlock", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const HmacCase& c : cases) {
    // The whole 20-byte result is compared, also for Case5, whose data speaks of truncation.
    EXPECT_EQ(hex(core::hmacSha1(c.key, c.data)), c.mac) << c.name;
  }
}

}  // namespace
