// SPDX-License-Identifier: MIT
#include "kvo/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kvo/file.h"
#include "kvo/record_format.h"

namespace kvo {
namespace {

Error damagedTailError(std::int64_t wholeEnd) {
  return Error(Error::Code::Format, "kvo: the data file ends in a damaged record after offset " +
                                        std::to_string(wholeEnd) + "; repair it before writing");
}

Error insideDamageError(std::int64_t at) {
  return Error(Error::Code::Format, "kvo: the data file is damaged at offset " +
                                        std::to_string(at) +
                                        ", before its last record; check and repair it before "
                                        "writing");
}

Error changedFileError(std::int64_t size, std::int64_t wholeEnd) {
  return Error(Error::Code::Failed, "kvo: the data file changed since it was loaded (it is " +
                                        std::to_string(size) + " bytes, its records end at " +
                                        std::to_string(wholeEnd) + "); reopen the store to write");
}

}  // namespace

Store::Store(std::string filename) : filename(std::move(filename)) {}

Store::~Store() {
  release();
}

std::int32_t Store::today() {
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch());
  return static_cast<std::int32_t>(seconds.count() / 86400);
}

Error Store::New(const std::string& filename, std::unique_ptr<Store>& out) {
  out.reset();
  std::unique_ptr<Store> store(new Store(filename));
  Error e = store->open();
  if (store->activeFile) out = std::move(store);
  return e;
}

Error Store::open() {
  keydir = std::make_unique<Keydir>();
  std::unique_ptr<File> file;
  if (Error e = File::openData(filename, file)) return e;
  activeFile = std::make_unique<ActiveFile>();
  activeFile->file = std::move(file);
  return fill();
}

Error Store::fill() {
  ActiveFile& f = *activeFile;
  const std::int32_t day = today();
  FillRatio = 1.0;
  CapKeys = 0;
  LenKeys = 0;
  f.cpos = 0;

  std::int64_t size = 0;
  if (Error e = f.file->size(size)) {
    // Without the file's length nothing about its end is known: no appends.
    f.tailDamaged = true;
    return e;
  }

  // Records come in batches whose keys lie in the scanner's buffer: each
  // batch's hashes are taken first and their slots prefetched, so the
  // directory's memory is fetched while earlier records go in.
  constexpr std::size_t kBatch = 32;
  record::Scanner::Record batch[kBatch];
  std::uint64_t hashes[kBatch];
  record::Scanner scan(*f.file, size);
  std::int64_t records = 0;
  while (const std::size_t n = scan.nextBatch(batch, kBatch)) {
    if (records == 0) {
      // Sized once, for as many keys as the file holds records of the size
      // of its first ones; it grows should that be too few.
      const auto estimate =
          size / std::max<std::int64_t>(scan.wholeEnd() / static_cast<std::int64_t>(n), 1);
      keydir->reserve(static_cast<std::size_t>(std::min(estimate, size / record::kHeaderSize)));
    }
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = Keydir::hashOf(batch[i].key);
      keydir->prefetch(hashes[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const record::Header& h = batch[i].header;
      if (h.vlen == 0 || (h.expire != 0 && h.expire < day)) {
        // The newest record of the key is a deletion or has expired: an
        // older live record must not come back.
        keydir->erase(batch[i].key, hashes[i]);
      } else {
        keydir->set(batch[i].key, hashes[i], KeydirEntry{batch[i].vpos, h.vlen, h.expire});
      }
    }
    records += static_cast<std::int64_t>(n);
  }

  f.cpos = scan.wholeEnd();
  f.tailDamaged = scan.wholeEnd() != size;
  f.insideDamageAt = -1;
  Error loadError = scan.error();
  if (f.tailDamaged) loadError = fillCarefully(size, loadError, records);
  if (records > 0) FillRatio = static_cast<double>(keydir->size()) / static_cast<double>(records);
  CapKeys = static_cast<std::int32_t>(records);
  LenKeys = static_cast<std::int32_t>(keydir->size());
  return loadError;
}

Error Store::fillCarefully(std::int64_t size, const Error& quickError, std::int64_t& records) {
  ActiveFile& f = *activeFile;
  const std::int32_t day = today();
  Keydir sound;
  std::int64_t soundRecords = 0;
  record::CarefulScanner scan(*f.file, size);
  record::Header h;
  std::string key;
  std::int64_t vpos = 0;
  std::int64_t start = 0;
  while (scan.next(h, key, vpos, start)) {
    if (h.vlen == 0 || (h.expire != 0 && h.expire < day)) {
      sound.erase(key);
    } else {
      sound.set(key, KeydirEntry{vpos, h.vlen, h.expire});
    }
    ++soundRecords;
  }
  if (scan.error()) return scan.error();  // the quick scan's view stands, appends refused

  // A crash during an append leaves a prefix of one record at the end: sound
  // records up to it, then too few bytes for the record its header promises.
  // Anything else (a checksum mismatch, impossible lengths, a sound record
  // after the damage) is damage before the last record, which cutting back
  // would turn into lost records.
  const bool tornTail =
      scan.firstDamage() == f.cpos && scan.damageIsCutShort() && !scan.soundAfterDamage();
  if (tornTail) return quickError;

  *keydir = std::move(sound);
  records = soundRecords;
  f.tailDamaged = false;
  f.insideDamageAt = scan.firstDamage();
  return Error(Error::Code::Format,
               "kvo: the data file is damaged before its last record: " + scan.damageText() + "; " +
                   std::to_string(scan.damagedBytes()) +
                   " bytes were passed over and the sound records around them loaded");
}

void Store::isReady() const {
  if (!keydir) throw UsageError("kvo: key dir is nil");
  if (!activeFile) throw UsageError("kvo: active file is not defined");
}

void Store::release() {
  if (!activeFile) return;
  // Close has no result to carry a failure in; every append was checked
  // when it was written.
  (void)activeFile->file->close();
  activeFile.reset();
  keydir.reset();
}

bool Store::tailDamaged() const {
  std::lock_guard lock(mu);
  return activeFile && activeFile->tailDamaged;
}

bool Store::damagedInside() const {
  std::lock_guard lock(mu);
  return activeFile && activeFile->insideDamageAt >= 0;
}

Error Store::writeTo(std::string_view key, std::string_view value, std::int32_t expire) {
  if (!activeFile || !activeFile->file) throw UsageError("file is nil");
  ActiveFile& f = *activeFile;
  if (static_cast<std::int64_t>(key.size()) > record::kMaxLength ||
      static_cast<std::int64_t>(value.size()) > record::kMaxLength)
    return Error(Error::Code::Failed, "kvo: key or value longer than 2 GiB");

  // Positions are recorded as cpos + ..., while the system appends at the
  // file's real end: the two must agree, or the directory would point at
  // the wrong bytes and the record would follow damaged ones.
  if (f.insideDamageAt >= 0) return insideDamageError(f.insideDamageAt);
  if (f.tailDamaged) return damagedTailError(f.cpos);
  std::int64_t size = 0;
  if (Error e = f.file->size(size)) return e;
  if (size != f.cpos) return changedFileError(size, f.cpos);

  const std::string rec = record::assemble(key, value, expire);
  const auto recSize = static_cast<std::int64_t>(rec.size());
  if (f.cpos + recSize > record::kMaxFileSize)
    return Error(Error::Code::Failed, "kvo: the data file would grow past 2 GiB");

  const std::int64_t vpos = f.cpos + record::kHeaderSize + static_cast<std::int64_t>(key.size());
  std::size_t written = 0;
  Error e = f.file->append(rec, written);
  if (written != rec.size()) {
    // Part of a record may be in the file now; the directory keeps what it had.
    if (written > 0) f.tailDamaged = true;
    return e ? e : Error(Error::Code::Io, "write: short write");
  }
  f.cpos += recSize;

  if (value.empty()) {
    keydir->erase(key);
  } else {
    keydir->set(key, KeydirEntry{vpos, static_cast<std::int32_t>(value.size()), expire});
  }
  return Error::none();
}

Error Store::readValue(const KeydirEntry& e, std::string& out) const {
  out.resize(static_cast<std::size_t>(e.vsz));
  std::size_t got = 0;
  Error err = activeFile->file->readAt(e.vpos, out.data(), out.size(), got);
  if (got < out.size()) {
    out.resize(got);
    if (!err)
      err = Error(Error::Code::Format,
                  "Expected " + std::to_string(e.vsz) + " bytes got " + std::to_string(got));
  }
  return err;
}

void Store::Close() {
  std::lock_guard lock(mu);
  isReady();
  release();
}

Error Store::Flush() {
  // Locked although no record changes: Close on another thread must not drop
  // the file under the sync.
  std::lock_guard lock(mu);
  isReady();
  return activeFile->file->sync();
}

bool Store::Exist(std::string_view key) {
  std::lock_guard lock(mu);
  isReady();
  return keydir->find(key) != keydir->end();
}

std::vector<std::string> Store::GetKeys(std::string_view with, int limit) {
  std::lock_guard lock(mu);
  isReady();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *keydir) {
    if (limit >= 0 && keys.size() == static_cast<std::size_t>(limit)) break;
    if (key.starts_with(with)) keys.emplace_back(key);
  }
  return keys;
}

Error Store::GetBytes(std::string_view key, std::string& out) {
  std::lock_guard lock(mu);
  isReady();
  out.clear();
  auto it = keydir->find(key);
  if (it == keydir->end()) return ErrKeyNotFound;
  return readValue(it->second, out);
}

Error Store::GetCheckedBytes(std::string_view key, std::string& out) {
  std::lock_guard lock(mu);
  isReady();
  out.clear();
  auto it = keydir->find(key);
  if (it == keydir->end()) return ErrKeyNotFound;
  const KeydirEntry& e = it->second;
  // The record ends with the value; its header and key stand right before.
  const std::int64_t start =
      std::int64_t{e.vpos} - record::kHeaderSize - static_cast<std::int64_t>(key.size());
  std::string rec(
      static_cast<std::size_t>(record::kHeaderSize) + key.size() + static_cast<std::size_t>(e.vsz),
      '\0');
  std::size_t got = 0;
  if (Error err = activeFile->file->readAt(start, rec.data(), rec.size(), got)) return err;
  const std::string where =
      "the record of key \"" + std::string(key) + "\" at offset " + std::to_string(start);
  if (got < rec.size()) {
    return Error(Error::Code::Format, "kvo: " + where + " is cut short: expected " +
                                          std::to_string(rec.size()) + " bytes got " +
                                          std::to_string(got));
  }
  const record::Header h = record::decodeHeader(rec.data());
  const std::uint32_t computed = record::checksumOf(rec);
  if (h.klen != static_cast<std::int64_t>(key.size()) || h.vlen != e.vsz || computed != h.crc) {
    char sums[64];
    std::snprintf(sums, sizeof sums, " (stored %08x, computed %08x)", h.crc, computed);
    return Error(Error::Code::Format, "kvo: " + where + " is damaged: checksum mismatch" + sums);
  }
  out = rec.substr(static_cast<std::size_t>(record::kHeaderSize) + key.size());
  return Error::none();
}

Error Store::Delete(std::string_view key) {
  std::lock_guard lock(mu);
  isReady();
  return writeTo(key, {}, 0);
}

Error Store::DeleteAll(std::string_view with) {
  std::lock_guard lock(mu);
  isReady();
  // Gathered first: each deletion removes its key from the directory.
  std::vector<std::string> doomed;
  for (const auto& [key, entry] : *keydir) {
    if (key.find(with) != std::string_view::npos) doomed.emplace_back(key);
  }
  for (const std::string& key : doomed) {
    if (Error e = writeTo(key, {}, 0)) return e;
  }
  return Error::none();
}

}  // namespace kvo
