// SPDX-License-Identifier: MIT
#include "platform/random.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RandomBytesTest, FillsWholeBufferWithFreshBytes) {
  // Large enough to need more than one read from the source.
  std::vector<std::uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  ASSERT_TRUE(platform::randomBytes(a.data(), a.size()).isOk());
  ASSERT_TRUE(platform::randomBytes(b.data(), b.size()).isOk());
  EXPECT_NE(a, b);
  // A megabyte of zeros at the tail would mean a short read went unnoticed.
  std::array<std::size_t, 256> counts{};
  for (std::uint8_t v : a) ++counts[v];
  for (std::size_t c : counts) EXPECT_GT(c, 3000u);
}

TEST(RandomBytesTest, NothingAskedIsNoError) {
  EXPECT_TRUE(platform::randomBytes(nullptr, 0).isOk());
}

}  // namespace
