// SPDX-License-Identifier: MIT
#include "ssh/hmac_sha1.h"

#include <cstddef>
#include <string>

namespace core {

namespace {

constexpr std::size_t kBlockSize = 64;

std::uint32_t rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

class Sha1 {
 public:
  void update(std::string_view data) {
    for (char c : data) {
      block_[fill_++] = static_cast<std::uint8_t>(c);
      if (fill_ == kBlockSize) compress();
    }
    bytes_ += data.size();
  }

  Sha1Digest finish() {
    const std::uint64_t bits = bytes_ * 8;
    block_[fill_++] = 0x80;
    if (fill_ > kBlockSize - 8) {
      while (fill_ < kBlockSize) block_[fill_++] = 0;
      compress();
    }
    while (fill_ < kBlockSize - 8) block_[fill_++] = 0;
    for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<std::uint8_t>(bits >> (i * 8));
    compress();
    Sha1Digest out{};
    for (std::size_t i = 0; i < 5; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        out[i * 4 + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
      }
    }
    return out;
  }

 private:
  void compress() {
    std::uint32_t w[80];
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{block_[i * 4]} << 24) | (std::uint32_t{block_[i * 4 + 1]} << 16) |
             (std::uint32_t{block_[i * 4 + 2]} << 8) | std::uint32_t{block_[i * 4 + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i)
      w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (std::size_t i = 0; i < 80; ++i) {
      std::uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    fill_ = 0;
  }

  std::uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::uint8_t block_[kBlockSize] = {};
  std::size_t fill_ = 0;
  std::uint64_t bytes_ = 0;
};

std::string_view asText(const Sha1Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

Sha1Digest sha1(std::string_view data) {
  Sha1 h;
  h.update(data);
  return h.finish();
}

Sha1Digest hmacSha1(std::string_view key, std::string_view data) {
  std::string k(kBlockSize, '\0');
  if (key.size() > kBlockSize) {
    const Sha1Digest kd = sha1(key);
    k.replace(0, kd.size(), asText(kd));
  } else {
    k.replace(0, key.size(), key);
  }
  std::string inner(kBlockSize, '\0'), outer(kBlockSize, '\0');
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha1 in;
  in.update(inner);
  in.update(data);
  const Sha1Digest innerDigest = in.finish();
  Sha1 out;
  out.update(outer);
  out.update(asText(innerDigest));
  return out.finish();
}

}  // namespace core
