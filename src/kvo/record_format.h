// SPDX-License-Identifier: MIT
#pragma once

// The byte layout of one record of a data file, shared by the writer (the
// append path, compaction) and every reader (loading, repair, the store tool).
//
// Records stand back to back from offset 0; there is no file header, padding
// or trailer. Every integer is big-endian on every platform.
//
//   offset  size  field
//   0       4     crc     CRC-32 (IEEE 802.3 / zlib) of bytes 4 .. end of record
//   4       4     expire  signed: last day (days since 1970-01-01 UTC) the record
//                         is live; 0 = never expires
//   8       4     klen    signed: key length in bytes (0 allowed)
//   12      4     vlen    signed: value length in bytes; 0 = deletion marker
//   16      klen  key     UTF-8, no terminator
//   16+klen vlen  value   opaque bytes (the store writes compact JSON)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/error.h"

namespace kvo {
class File;
}

namespace kvo::record {

inline constexpr std::int64_t kHeaderSize = 16;
inline constexpr std::size_t kCrcOffset = 0;
inline constexpr std::size_t kExpireOffset = 4;
inline constexpr std::size_t kKeyLenOffset = 8;
inline constexpr std::size_t kValueLenOffset = 12;
// The checksum covers everything after itself.
inline constexpr std::size_t kChecksummedFrom = kExpireOffset;

// Offsets and lengths are signed 32-bit in the format, so a data file stays
// below 2 GiB and no key or value is longer than this.
inline constexpr std::int64_t kMaxFileSize = 0x7fffffff;
inline constexpr std::int64_t kMaxLength = 0x7fffffff;

inline void putBigEndian32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

inline std::uint32_t getBigEndian32(const char* at) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct Header {
  std::uint32_t crc = 0;
  std::int32_t expire = 0;
  std::int32_t klen = 0;
  std::int32_t vlen = 0;
};

// Decodes the kHeaderSize bytes at `at`. Lengths may come out negative: the
// reader checks them before using them.
inline Header decodeHeader(const char* at) {
  return Header{getBigEndian32(at + kCrcOffset),
                static_cast<std::int32_t>(getBigEndian32(at + kExpireOffset)),
                static_cast<std::int32_t>(getBigEndian32(at + kKeyLenOffset)),
                static_cast<std::int32_t>(getBigEndian32(at + kValueLenOffset))};
}

// CRC-32 (IEEE 802.3, as zlib computes it) of `bytes`.
std::uint32_t crc32(std::string_view bytes);

// The whole record for `key` and `value`, checksum included, ready for one
// write. An empty value makes a deletion marker. The caller has checked both
// lengths against kMaxLength.
std::string assemble(std::string_view key, std::string_view value, std::int32_t expire);

// The checksum a whole record should carry (`record` starts at its crc field).
std::uint32_t checksumOf(std::string_view record);

// Reads the records of a data file front to back, headers and keys through a
// buffer of its own, skipping the values. Every length is checked against what
// remains of the file (as long as it was when the scan began) before it is
// used, so no damaged header can make it allocate or read past the end.
//
// The rules for the end of the file, where a crash may have cut the last
// record short:
//   - nothing left: the scan ends, no error;
//   - 1..15 bytes: "Invalid header size. Expected 16 got %d bytes";
//   - a negative key or value size: an error naming the header's offset;
//   - a whole header with a key size above 0 and no key byte: the scan ends
//     without an error (the writer died right after the header);
//   - part of the key: "Invalid key size. Expected %d got %d bytes";
//   - part of the value: "Invalid value size. Expected %d got %d bytes".
// In every case but the first, wholeEnd() < the file's size: the tail is
// damaged, and nothing may be appended after it.
class Scanner {
 public:
  Scanner(const File& file, std::int64_t fileSize);

  // The next whole record: its header, key, and the offset of its value.
  // False when the scan has ended; error() tells why, if not cleanly.
  bool next(Header& header, std::string& key, std::int64_t& vpos);

  const Error& error() const { return error_; }
  // The end of the last whole record read so far.
  std::int64_t wholeEnd() const { return pos_; }

 private:
  // Points `p` at `n` bytes at `at`; the caller has checked at + n <= size_.
  Error view(std::int64_t at, std::size_t n, const char*& p);
  bool stop(Error e);

  const File& file_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::vector<char> buf_;
  std::int64_t bufStart_ = 0;
  std::size_t bufLen_ = 0;
  bool done_ = false;
  Error error_;
};

}  // namespace kvo::record
