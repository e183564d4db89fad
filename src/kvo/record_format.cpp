// SPDX-License-Identifier: MIT
#include "kvo/record_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "kvo/file.h"

namespace kvo::record {
namespace {

// Big enough that loading a file of small records costs a read per several
// thousand records, small enough to be no burden for a store that stays open.
constexpr std::size_t kScanBuffer = 64 * 1024;

Error formatError(std::string text) {
  return Error(Error::Code::Format, std::move(text));
}

std::string sizeText(const char* what, std::int64_t expected, std::int64_t got) {
  return std::string("Invalid ") + what + " size. Expected " + std::to_string(expected) + " got " +
         std::to_string(got) + " bytes";
}

}  // namespace

// The running value starts from zlib's initial one and is fed back into each call, so slicing
// doesn't change the result. With slices of at most 2^30 bytes, an input of 2.5 * 2^30 bytes takes
// three rounds, and each length fits in uInt.
std::uint32_t crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large inputs in slices.
  while (!bytes.empty()) {
    auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// The start is clamped to the record's size because substr throws when it lies past the end; a
// record shorter than kChecksummedFrom gives the checksum of no bytes.
std::uint32_t checksumOf(std::string_view record) {
  return crc32(record.substr(std::min(kChecksummedFrom, record.size())));
}

// Both sizes are stored as 32 bits and the scanners reject lengths that decode as negative, so the
// caller must keep each of them at or below 2147483647.
std::string assemble(std::string_view key, std::string_view value, std::int32_t expire) {
  std::string rec(static_cast<std::size_t>(kHeaderSize) + key.size() + value.size(), '\0');
  putBigEndian32(rec.data() + kExpireOffset, static_cast<std::uint32_t>(expire));
  putBigEndian32(rec.data() + kKeyLenOffset, static_cast<std::uint32_t>(key.size()));
  putBigEndian32(rec.data() + kValueLenOffset, static_cast<std::uint32_t>(value.size()));
  std::copy(key.begin(), key.end(), rec.begin() + kHeaderSize);
  std::copy(value.begin(), value.end(), rec.begin() + kHeaderSize + key.size());
  // The checksum goes in last, because it is computed over the lengths and data already in place.
  putBigEndian32(rec.data() + kCrcOffset, checksumOf(rec));
  return rec;
}

Scanner::Scanner(const File& file, std::int64_t fileSize)
    : file_(file), size_(fileSize), buf_(kScanBuffer) {}

// Ends the scan for good: once done_ is set, each later read returns Ended. A plain end of file
// comes through here too, with an empty error.
Scanner::Step Scanner::stop(Error e) {
  done_ = true;
  error_ = std::move(e);
  return Step::Ended;
}

// Points p at n bytes of the file from offset `at`, refilling the buffer when it doesn't hold them
// all. n must not exceed the buffer's size. A refill makes earlier pointers into the buffer stale.
Error Scanner::view(std::int64_t at, std::size_t n, const char*& p) {
  if (!buffered(at, n)) {
    bufStart_ = at;
    bufLen_ = 0;
    // Reads ahead as far as buffer and file allow: at offset 65000 of a 100000-byte file, 35000
    // bytes instead of the full 65536.
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf_.size()), size_ - at));
    if (Error e = file_.readAt(at, buf_.data(), want, bufLen_)) return e;
    if (bufLen_ < n) return Error(Error::Code::Io, "read: the data file shrank while loading");
  }
  p = buf_.data() + (at - bufStart_);
  return Error::none();
}

// Reads the header and key at pos_ and steps over the value, which is neither loaded nor
// checksummed. NeedsRead leaves pos_ where it was, so a later call starts over at the same record.
inline Scanner::Step Scanner::read(Record& r, bool mayRead) {
  if (done_) return Step::Ended;
  std::int64_t left = size_ - pos_;
  if (left <= 0) return stop(Error::none());
  if (left < kHeaderSize) return stop(formatError(sizeText("header", kHeaderSize, left)));

  if (!mayRead && !buffered(pos_, kHeaderSize)) return Step::NeedsRead;
  const char* p = nullptr;
  if (Error e = view(pos_, kHeaderSize, p)) return stop(std::move(e));
  // Decoded into a copy now, since fetching the key may refill the buffer p points into.
  const Header header = decodeHeader(p);
  if (header.klen < 0 || header.vlen < 0) {
    return stop(formatError("Invalid record header at offset " + std::to_string(pos_) +
                            ": key size " + std::to_string(header.klen) + ", value size " +
                            std::to_string(header.vlen)));
  }
  left -= kHeaderSize;
  // A file that ends right after the header of a keyed record counts as a plain end, while a key
  // that is partly there is a format error.
  if (header.klen > 0 && left == 0) return stop(Error::none());
  if (header.klen > left) return stop(formatError(sizeText("key", header.klen, left)));

  const std::int64_t keyAt = pos_ + kHeaderSize;
  const auto klen = static_cast<std::size_t>(header.klen);
  if (klen <= buf_.size()) {
    if (!mayRead && !buffered(keyAt, klen)) return Step::NeedsRead;
    if (Error e = view(keyAt, klen, p)) return stop(std::move(e));
    r.key = std::string_view(p, klen);
  } else {
    // A key longer than the buffer; its size was checked against the file.
    if (!mayRead) return Step::NeedsRead;
    longKey_.resize(klen);
    std::size_t got = 0;
    if (Error e = file_.readAt(keyAt, longKey_.data(), klen, got)) return stop(std::move(e));
    if (got < klen) return stop(Error(Error::Code::Io, "read: the data file shrank while loading"));
    r.key = longKey_;
  }
  left -= header.klen;
  if (header.vlen > left) return stop(formatError(sizeText("value", header.vlen, left)));

  r.header = header;
  r.vpos = keyAt + header.klen;
  // Moves on only after every length has been checked against the file size, so pos_ stays within
  // it.
  pos_ = r.vpos + header.vlen;
  return Step::Record;
}

bool Scanner::next(Header& header, std::string& key, std::int64_t& vpos) {
  Record r;
  if (read(r, /*mayRead=*/true) != Step::Record) return false;
  header = r.header;
  // The key is copied out because r.key points into storage that the next read may overwrite.
  key.assign(r.key);
  vpos = r.vpos;
  return true;
}

// Fills `out` with the records that one buffer load covers. The keys are views that hold until the
// next call. With max above 0, a result of 0 means the scan has ended, at the end of the file or
// on an error.
std::size_t Scanner::nextBatch(Record* out, std::size_t max) {
  // Only the first record may read: a read replaces the buffer that the
  // keys before it point into.
  std::size_t n = 0;
  while (n < max && read(out[n], /*mayRead=*/n == 0) == Step::Record) ++n;
  return n;
}

CarefulScanner::CarefulScanner(const File& file, std::int64_t fileSize)
    : file_(file), size_(fileSize) {}

// Checks for a whole record with a matching checksum at `at`. False has two meanings: with error_
// set, reading failed; otherwise the bytes are damaged and `why` says how.
bool CarefulScanner::soundAt(std::int64_t at, std::string& rec, std::string& why, bool& cutShort) {
  cutShort = false;
  const std::int64_t left = size_ - at;
  if (left < kHeaderSize) {
    cutShort = true;
    why = "a record header cut short at offset " + std::to_string(at) + " (" +
          std::to_string(left) + " of " + std::to_string(kHeaderSize) + " bytes)";
    return false;
  }
  char head[kHeaderSize];
  std::size_t got = 0;
  if ((error_ = file_.readAt(at, head, sizeof head, got))) return false;
  if (got < sizeof head) {
    error_ = Error(Error::Code::Io, "read: the data file shrank while it was checked");
    return false;
  }
  const Header h = decodeHeader(head);
  if (h.klen < 0 || h.vlen < 0) {
    why = "impossible record lengths at offset " + std::to_string(at) + " (key " +
          std::to_string(h.klen) + ", value " + std::to_string(h.vlen) + ")";
    return false;
  }
  // Summed in 64 bits, as two lengths near 2^31 would overflow 32. Comparing with `left` before
  // the resize keeps a damaged length from asking for more memory than the file has bytes.
  const std::int64_t length = kHeaderSize + std::int64_t{h.klen} + h.vlen;
  if (length > left) {
    cutShort = true;
    why = "a record at offset " + std::to_string(at) + " needs " + std::to_string(length) +
          " bytes, " + std::to_string(left) + " are left";
    return false;
  }
  rec.resize(static_cast<std::size_t>(length));
  std::copy(head, head + kHeaderSize, rec.begin());
  if ((error_ = file_.readAt(at + kHeaderSize, rec.data() + kHeaderSize,
                             rec.size() - static_cast<std::size_t>(kHeaderSize), got))) {
    return false;
  }
  if (got < rec.size() - static_cast<std::size_t>(kHeaderSize)) {
    error_ = Error(Error::Code::Io, "read: the data file shrank while it was checked");
    return false;
  }
  const std::uint32_t computed = checksumOf(rec);
  if (computed != h.crc) {
    char text[64];
    std::snprintf(text, sizeof text, " (stored %08x, computed %08x)", h.crc, computed);
    why = "checksum mismatch in the record of key \"" +
          rec.substr(static_cast<std::size_t>(kHeaderSize), static_cast<std::size_t>(h.klen)) +
          "\" at offset " + std::to_string(at) + text;
    return false;
  }
  return true;
}

// Returns the next sound record, searching byte by byte past damage. If a record at 100 is damaged
// and the next sound one starts at 140, firstDamage_ is 100 and damagedBytes_ grows by 40.
bool CarefulScanner::next(Header& header, std::string& key, std::int64_t& vpos,
                          std::int64_t& start) {
  std::string rec;
  std::string why;
  bool cutShort = false;
  while (pos_ < size_ && !error_) {
    if (soundAt(pos_, rec, why, cutShort)) {
      // Tells damage in the middle of the file from a damaged tail; a corrupt length can look like
      // a cut-short record even with sound records behind it.
      if (firstDamage_ >= 0) soundAfterDamage_ = true;
      header = decodeHeader(rec.data());
      key.assign(rec, static_cast<std::size_t>(kHeaderSize), static_cast<std::size_t>(header.klen));
      start = pos_;
      vpos = pos_ + kHeaderSize + header.klen;
      pos_ += static_cast<std::int64_t>(rec.size());
      return true;
    }
    if (error_) break;
    // Only the first damage is described; the failures at the following offsets mostly come from
    // starting inside a record.
    if (firstDamage_ < 0) {
      firstDamage_ = pos_;
      damageText_ = why;
      cutShort_ = cutShort;
    }
    ++damagedBytes_;
    ++pos_;
  }
  return false;
}

}  // namespace kvo::record
