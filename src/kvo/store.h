// SPDX-License-Identifier: MIT
#pragma once

// The record store: named records (a text key and a value of bytes, JSON text
// when written through Put) in one append-only data file, with an in-memory
// key directory that maps every live key to the place of its newest value.
// Values stay on disk; each read goes to the file.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/error.h"
#include "kvo/json.h"
#include "kvo/keydir.h"

namespace platform::store {
class File;
}  // namespace platform::store

namespace kvo {

using platform::store::File;

// Automatic compaction acts only when the last load found more records than
// this in the file...
inline std::int32_t MinCapKeys = 1000;
// ...and a fill ratio (live keys / records) below this. Both comparisons strict.
inline double AutoCompactRatio = 0.12;

// One open data file. Every open store holds a shared advisory lock on it;
// compaction and repair need it exclusively.
//
// Thread safety: every public operation holds `mu` for its whole run, except
// compaction, putRaw/getRaw and the imports (which lock once per record
// through Put). Two stores opened on the same file share nothing: each keeps
// its own directory and append position, and does not see the other's
// appends until it is loaded again. A store therefore appends only while the
// file ends exactly where its last known whole record ends: it refuses after
// a torn tail (tailDamaged()) and after another store has grown the file.
//
// Usage errors (an operation on a closed store) are raised as kvo::UsageError;
// a held lock is released as the exception passes.
class Store {
 public:
  // Opens (creating, owner-only permissions) and loads `filename`. `out` is
  // null when the file can't be opened, and set, possibly together with a
  // loading error, otherwise: the records before a damaged one are loaded.
  static Error New(const std::string& filename, std::unique_ptr<Store>& out);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the data file and drops the directory; every later operation,
  // a second Close included, raises a usage error.
  void Close();

  // Stores `value` as JSON under `key` (ErrBlankKey for an empty key). T has a
  // writeJson (found by argument-dependent lookup; json.h gives one for
  // nlohmann::json).
  template <class T>
  Error Put(std::string_view key, const T& value);
  // As Put; the record is live through today (UTC) + `days`, and dropped by
  // the first load on a later day.
  template <class T>
  Error PutForDays(std::string_view key, const T& value, std::int32_t days);

  // Asks the system to write the data file's buffered contents to the disk.
  Error Flush();

  bool Exist(std::string_view key);
  // Keys beginning with `with`, in the directory's (unsorted) order; at most
  // `limit` of them, all when `limit` is negative.
  std::vector<std::string> GetKeys(std::string_view with, int limit);
  // Reads the value of `key` into `value` (readJson by argument-dependent lookup).
  // ErrKeyNotFound leaves `value` untouched.
  template <class T>
  Error Get(std::string_view key, T& value);
  // Appends a record decoded from every key beginning with `with`; `out` is
  // not emptied first, and what was appended before an error stays.
  template <class T>
  Error GetAll(std::string_view with, std::vector<T>& out);
  // The value's bytes as stored.
  Error GetBytes(std::string_view key, std::string& out);
  // As GetBytes, but the whole record is read and its checksum checked: a
  // record that does not match its checksum gives a Code::Format error naming
  // the key and the record's offset, and no bytes.
  Error GetCheckedBytes(std::string_view key, std::string& out);
  // Appends a deletion marker (also for a missing or empty key).
  Error Delete(std::string_view key);
  // Deletes every key that contains `with` anywhere (not only as a prefix).
  Error DeleteAll(std::string_view with);

  // Load statistics, as of the last load; no other operation changes them.
  double FillRatio = 1.0;    // live keys / records, 1.0 for an empty file
  std::int32_t CapKeys = 0;  // records in the file
  std::int32_t LenKeys = 0;  // live keys

  // True when the file holds bytes after the end of its last whole record
  // (a torn tail found by loading, or an append that failed part-way).
  // Appends are refused then, even where loading reported no error; Repair()
  // cuts the file back. Also false on a closed store.
  bool tailDamaged() const;
  // True when loading found damage before the last record: a record whose
  // checksum does not match, or bytes that are no record, with sound records
  // after them. Such a file is no torn tail and must not be cut back: the
  // directory holds every sound record (those after the damage too), loading
  // returned a Code::Format error naming the first damaged offset, and appends
  // and compaction are refused. Repair() rewrites the file with its sound
  // records. Also false on a closed store.
  bool damagedInside() const;

  // --- Compaction (compaction.cpp) -----------------------------------------
  // Compact when FillRatio < AutoCompactRatio and CapKeys > MinCapKeys.
  Error AutoCompact();
  // Rewrites the file with one record per live key (expiry days kept), then
  // reopens it. Fails with Code::InUse ("data file is in use"), changing
  // nothing, while another store has the file open. Not locked: no other
  // operation may run on this store meanwhile.
  Error Compact();
  // Appends `value` bytes as they are (no JSON), without taking `mu` and
  // without the open check (a closed store raises "file is nil").
  Error putRaw(std::string_view key, std::string_view value, std::int32_t expire = 0);
  // The value bytes of `key`, without taking `mu`; ErrKeyNotFound when absent.
  Error getRaw(std::string_view key, std::string& out);

  // --- Exchange (exchange.cpp) ---------------------------------------------
  // Built on the private members below: lock `mu`, call isReady(), walk
  // `*keydir` (key -> KeydirEntry) and read values with readValue().
  Error ExportJSON(std::ostream& w);
  Error ExportKeysJSON(std::ostream& w, std::string_view with);
  Error ExportKeyJSON(std::ostream& w, std::string_view key);
  Error ImportJSON(std::istream& r);
  Error ImportCSV(std::istream& r, int key);

 private:
  // Unordered: no operation sorts keys.
  using Keydir = KeyDirectory;
  using KeydirEntry = KeyDirectory::Entry;

  // The open data file and where the next appended record starts.
  struct ActiveFile {
    std::unique_ptr<File> file;
    std::int64_t cpos = 0;     // end of the last whole record this store knows
    bool tailDamaged = false;  // bytes after cpos that are no whole record
    // Damage before the last record (damagedInside()); its first offset.
    std::int64_t insideDamageAt = -1;
  };

  explicit Store(std::string filename);

  // Replaces the directory, opens the data file and loads it. With the file
  // unopenable the store keeps an empty directory and no active file.
  Error open();
  // The loading scan: builds the directory and the statistics.
  Error fill();
  // After the quick scan stopped short of the end: tells a torn tail from
  // damage before the last record, and for the latter loads the directory
  // again from the sound records alone. Gives the loading error.
  Error fillCarefully(std::int64_t size, const Error& quickError, std::int64_t& records);
  // Raises "kvo: key dir is nil" / "kvo: active file is not defined".
  void isReady() const;
  // Closes the file (errors ignored) and drops the directory and the file.
  void release();
  // The append path: one record in one write; on success the directory
  // points at the new value (or forgets the key for a deletion marker). A
  // failed append leaves the directory as it was. Raises "file is nil"
  // without an active file.
  Error writeTo(std::string_view key, std::string_view value, std::int32_t expire);
  // One positional read of the entry's value.
  Error readValue(const KeydirEntry& e, std::string& out) const;
  // Exchange: writes the records of `arr` in the export text (locks `mu`).
  Error exportKeys(std::ostream& w, const std::vector<std::string>& arr);

  static std::int32_t today();

  std::string filename;
  std::unique_ptr<ActiveFile> activeFile;  // absent while closed
  std::unique_ptr<Keydir> keydir;          // absent while closed
  // Serialises the public operations; plain, not reentrant: a locked
  // operation never calls another locked one.
  mutable std::mutex mu;
};

// --- Template members ------------------------------------------------------

template <class T>
Error Store::Put(std::string_view key, const T& value) {
  std::lock_guard lock(mu);
  isReady();
  if (key.empty()) return ErrBlankKey;
  std::string text;
  if (Error e = encodeRecord(value, text)) return e;
  return writeTo(key, text, 0);
}

template <class T>
Error Store::PutForDays(std::string_view key, const T& value, std::int32_t days) {
  std::lock_guard lock(mu);
  isReady();
  if (key.empty()) return ErrBlankKey;
  std::string text;
  if (Error e = encodeRecord(value, text)) return e;
  // The day sum wraps like the format's signed 32-bit field.
  const auto expire = static_cast<std::int32_t>(static_cast<std::uint32_t>(today()) +
                                                static_cast<std::uint32_t>(days));
  return writeTo(key, text, expire);
}

template <class T>
Error Store::Get(std::string_view key, T& value) {
  std::lock_guard lock(mu);
  isReady();
  auto it = keydir->find(key);
  if (it == keydir->end()) return ErrKeyNotFound;
  std::string text;
  if (Error e = readValue(it->second, text)) return e;
  return decode(text, value);
}

template <class T>
Error Store::GetAll(std::string_view with, std::vector<T>& out) {
  std::lock_guard lock(mu);
  isReady();
  std::string text;
  for (const auto& [key, entry] : *keydir) {
    if (!key.starts_with(with)) continue;
    if (Error e = readValue(entry, text)) return e;
    T item{};
    if (Error e = decode(text, item)) return e;
    out.push_back(std::move(item));
  }
  return Error::none();
}

}  // namespace kvo
