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

namespace platform::store {
class File;
}  // namespace platform::store

namespace kvo {
using platform::store::File;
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

  // One whole record; `key` lies in the scanner's own memory (see nextBatch).
  struct Record {
    Header header;
    std::string_view key;
    std::int64_t vpos = 0;  // the offset of its value
  };

  // The next whole record: its header, key, and the offset of its value.
  // False when the scan has ended; error() tells why, if not cleanly.
  bool next(Header& header, std::string& key, std::int64_t& vpos);
  // The next whole records, at most `max` of them and no more than the scan
  // buffer holds at once, so their keys are read without a copy: each key
  // stays valid until the next call of next or nextBatch. 0 when the scan
  // has ended; error() tells why, if not cleanly.
  std::size_t nextBatch(Record* out, std::size_t max);

  const Error& error() const { return error_; }
  // The end of the last whole record read so far.
  std::int64_t wholeEnd() const { return pos_; }

 private:
  enum class Step { Record, Ended, NeedsRead };
  // The record at pos_; NeedsRead (nothing consumed) when it does not lie
  // whole in the buffer and `mayRead` is false.
  Step read(Record& r, bool mayRead);
  bool buffered(std::int64_t at, std::size_t n) const {
    return at >= bufStart_ &&
           at + static_cast<std::int64_t>(n) <= bufStart_ + static_cast<std::int64_t>(bufLen_);
  }
  // Points `p` at `n` bytes at `at`; the caller has checked at + n <= size_.
  Error view(std::int64_t at, std::size_t n, const char*& p);
  Step stop(Error e);

  const File& file_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::vector<char> buf_;
  std::int64_t bufStart_ = 0;
  std::size_t bufLen_ = 0;
  std::string longKey_;  // a key longer than buf_
  bool done_ = false;
  Error error_;
};

// Reads every record of a data file and verifies its checksum, for the
// occasions that must know the file is sound: loading once the quick scan
// stopped short of the end, compaction and repair. Unlike Scanner it reads
// every value, and it does not stop at damage: from a damaged byte it looks
// for the next sound record (a header whose lengths fit the file and whose
// checksum matches) one byte further on each time, so the records after a
// flipped bit are still found. A torn append never leaves a sound record
// behind it, so a sound record after the damage shows the damage lies before
// the last record.
//
// Each record is read whole into memory once; looking past a long stretch of
// damage can take a while (a checksum per candidate offset), which only a
// damaged file pays.
class CarefulScanner {
 public:
  CarefulScanner(const File& file, std::int64_t fileSize);

  // The next sound record: its header, key, the offset of its value and the
  // offset of the record itself. False at the end of the file or on a read
  // error (error()).
  bool next(Header& header, std::string& key, std::int64_t& vpos, std::int64_t& start);

  // Read errors only; damage is no error here.
  const Error& error() const { return error_; }
  // The offset of the first byte that belongs to no sound record; -1 while
  // none was met.
  std::int64_t firstDamage() const { return firstDamage_; }
  // What is wrong at firstDamage(), in words; empty while none was met.
  const std::string& damageText() const { return damageText_; }
  // Bytes that belong to no sound record, so far.
  std::int64_t damagedBytes() const { return damagedBytes_; }
  // True once a sound record was found after the first damage.
  bool soundAfterDamage() const { return soundAfterDamage_; }
  // True when the first damage is a record cut short at the end of the file:
  // fewer bytes than a header, or a header whose lengths need more bytes than
  // remain (what a crash during an append leaves).
  bool damageIsCutShort() const { return cutShort_; }

 private:
  // What is at `at`: a sound record (true, `rec` holds it whole), or damage
  // (false, `why` says what; `cutShort` for a record running past the end).
  bool soundAt(std::int64_t at, std::string& rec, std::string& why, bool& cutShort);

  const File& file_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  Error error_;
  std::int64_t firstDamage_ = -1;
  std::string damageText_;
  std::int64_t damagedBytes_ = 0;
  bool soundAfterDamage_ = false;
  bool cutShort_ = false;
};

}  // namespace kvo::record
