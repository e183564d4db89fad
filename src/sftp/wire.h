// SPDX-License-Identifier: MIT
#pragma once

// The byte level of SFTP packets: big-endian integers and length-prefixed
// strings. Reader never trusts a length: every field is checked against what
// is left of the packet before it is read, and the first field that does not
// fit fails this one and every later read, so a caller checks once at the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sftp {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  bool u8(std::uint8_t& out);
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  // A uint32 length and that many bytes; the view points into the packet.
  bool string(std::string_view& out);
  bool string(std::string& out);
  // Whether `n` more bytes are there, without reading them.
  bool has(std::size_t n) const { return !failed_ && left_ >= n; }
  // Everything not read yet.
  std::string_view rest();

  std::size_t remaining() const { return left_; }
  bool ok() const { return !failed_; }
  // Marks the packet bad from here on (a value out of range, say).
  void fail() { failed_ = true; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
  bool failed_ = false;
};

// Builds one packet (uint32 length, then the body) at the end of `out`.
class PacketWriter {
 public:
  // Starts the packet with its type byte.
  PacketWriter(std::vector<std::uint8_t>& out, std::uint8_t type);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view s);
  PacketWriter& bytes(const std::uint8_t* data, std::size_t size);  // as a string
  // Writes the length in front; the packet is complete after this.
  void finish();

  // For a packet put together from parts: a string at the end of `out`, and
  // the length of the packet that begins at `start` and ends with `out`.
  static void appendString(std::vector<std::uint8_t>& out, std::string_view s);
  static void fixLength(std::vector<std::uint8_t>& out, std::size_t start);

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

}  // namespace sftp
