// SPDX-License-Identifier: MIT
#include "sftp/wire.h"

#include <cstring>

namespace sftp {

bool Reader::u8(std::uint8_t& out) {
  if (!has(1)) return fail(), false;
  out = p_[0];
  p_ += 1;
  left_ -= 1;
  return true;
}

bool Reader::u32(std::uint32_t& out) {
  if (!has(4)) return fail(), false;
  // Big-endian: 00 00 01 02 gives 258. Each byte is widened to unsigned first, as shifting a
  // promoted int by 24 could reach the sign bit.
  out = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) | (std::uint32_t{p_[2]} << 8) |
        std::uint32_t{p_[3]};
  p_ += 4;
  left_ -= 4;
  return true;
}

bool Reader::u64(std::uint64_t& out) {
  std::uint32_t hi = 0, lo = 0;
  // The high word comes first. `out` is written only once both halves are read.
  if (!u32(hi) || !u32(lo)) return false;
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool Reader::string(std::string_view& out) {
  std::uint32_t n = 0;
  if (!u32(n)) return false;
  if (!has(n)) return fail(), false;
  // The view points into the packet and is good only as long as that buffer; the std::string
  // overload copies.
  out = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  left_ -= n;
  return true;
}

bool Reader::string(std::string& out) {
  std::string_view v;
  if (!string(v)) return false;
  out.assign(v);
  return true;
}

// Uses up everything left, so remaining fields read as missing. Empty after an earlier failure.
std::string_view Reader::rest() {
  if (failed_) return {};
  std::string_view v(reinterpret_cast<const char*>(p_), left_);
  p_ += left_;
  left_ = 0;
  return v;
}

// Leaves four bytes for the length, which finish() fills in. The start is kept as an index because
// the vector may move as it grows, and packets can follow one another in it.
PacketWriter::PacketWriter(std::vector<std::uint8_t>& out, std::uint8_t type)
    : out_(out), start_(out.size()) {
  out_.resize(start_ + 4);
  out_.push_back(type);
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view s) {
  return bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

PacketWriter& PacketWriter::bytes(const std::uint8_t* data, std::size_t size) {
  // The length word has 32 bits, so `size` must fit in it.
  u32(static_cast<std::uint32_t>(size));
  out_.insert(out_.end(), data, data + size);
  return *this;
}

void PacketWriter::finish() {
  fixLength(out_, start_);
}

// Appends without a writer; if the string belongs to a packet already finished, its length must be
// set again with fixLength().
void PacketWriter::appendString(std::vector<std::uint8_t>& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), b, b + 4);
  out.insert(out.end(), s.begin(), s.end());
}

void PacketWriter::fixLength(std::vector<std::uint8_t>& out, std::size_t start) {
  // The length does not count its own four bytes: a type byte and one u32 take 9 bytes and give 5.
  const std::size_t n = out.size() - start - 4;
  out[start] = static_cast<std::uint8_t>(n >> 24);
  out[start + 1] = static_cast<std::uint8_t>(n >> 16);
  out[start + 2] = static_cast<std::uint8_t>(n >> 8);
  out[start + 3] = static_cast<std::uint8_t>(n);
}

}  // namespace sftp
