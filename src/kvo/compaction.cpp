// SPDX-License-Identifier: MIT
// Compaction: rewrites the data file with one record per live key.
//
// The data file exists at every moment: the copy is written beside it
// (filename + "~"), made durable, renamed over the data file in one step, and
// the folder entry is made durable. Until the rename the data file is
// untouched; after it the data file holds every live record. The store holds
// its data file's lock exclusively throughout (on Windows, until just before
// the rename, and the stores' ReplaceLock until after it), so no other store
// can have it open, and a store that opens the file meanwhile waits and then
// opens the new file.

#include "kvo/file.h"
#include "kvo/record_format.h"
#include "kvo/store.h"

namespace kvo {

Error Store::AutoCompact() {
  if (FillRatio < AutoCompactRatio && CapKeys > MinCapKeys) return Compact();
  return Error::none();
}

Error Store::Compact() {
  isReady();
  std::unique_ptr<ReplaceLock> replacing;
  if (Error e = ReplaceLock::acquire(filename, replacing)) return e;
  File& data = *activeFile->file;
  if (Error e = data.lockExclusive()) return e;

  // Nothing may be lost that this store does not know of. Records appended
  // by another store since this one loaded are read now (no store can append
  // while we hold the lock), and damaged bytes are cut only by Repair, which
  // keeps a copy of them.
  auto takeStock = [&]() -> Error {
    std::int64_t size = 0;
    if (Error e = data.size(size)) return e;
    if (size != activeFile->cpos && !activeFile->tailDamaged) {
      keydir = std::make_unique<Keydir>();
      // A copy made from a partial key directory would drop live records.
      if (Error e = fill()) return e;
    }
    if (activeFile->tailDamaged) {
      return Error(Error::Code::Format,
                   "kvo: the data file ends in a damaged record after offset " +
                       std::to_string(activeFile->cpos) + "; repair it before compacting");
    }
    if (activeFile->insideDamageAt >= 0) {
      return Error(Error::Code::Format, "kvo: the data file is damaged at offset " +
                                            std::to_string(activeFile->insideDamageAt) +
                                            "; repair it before compacting");
    }
    // Loading does not verify checksums; a copy would give a damaged record a
    // fresh one and hide the damage for good. Every record is checked, dead
    // ones too: a flipped bit may have made a live record look expired.
    record::CarefulScanner scan(data, activeFile->cpos);
    record::Header h;
    std::string key;
    std::int64_t vpos = 0;
    std::int64_t start = 0;
    while (scan.next(h, key, vpos, start)) {
    }
    if (scan.error()) return scan.error();
    if (scan.firstDamage() >= 0) {
      return Error(Error::Code::Format, "kvo: compaction refused, nothing changed: " +
                                            scan.damageText() + "; repair the data file first");
    }
    return Error::none();
  };

  const std::string temp = filename + "~";
  const std::int32_t day = today();
  auto writeCopy = [&]() -> Error {
    // Created empty: a copy left by an interrupted compaction may hold keys
    // deleted since, and none of its bytes may reach the new file.
    std::unique_ptr<File> copy;
    if (Error e = File::create(temp, /*exclusive=*/false, copy)) return e;
    std::string value;
    for (const auto& [key, entry] : *keydir) {
      // Expired since the last load: as dead as a deleted key.
      if (entry.expire != 0 && entry.expire < day) continue;
      if (Error e = readValue(entry, value)) return e;
      const std::string rec = record::assemble(key, value, entry.expire);
      std::size_t written = 0;
      if (Error e = copy->append(rec, written)) return e;
    }
    if (Error e = copy->sync()) return e;
    return copy->close();
  };

  Error e = takeStock();
  if (!e) e = writeCopy();
  // Where an open file cannot be replaced, the store lets go of its own
  // handle, and with it the data file's lock; `replacing` keeps other stores
  // out until the new file is in place.
  if (!e && !kReplacesOpenFiles) release();
  MovesDone moved;  // the rename, then the folder flush
  if (!e) {
    moved = replaceFiles({{temp, filename}});
    e = moved.renameError;
  }
  // Opening the data file takes the ReplaceLock too.
  replacing.reset();
  if (e) {
    // The data file is as it was; the store goes on with it.
    // A copy left behind is emptied by the next compaction before use, and
    // when the lock cannot be shared again the exclusive one stays held,
    // which still keeps every other writer out.
    (void)removeFile(temp);
    if (activeFile) {
      (void)data.lockShared();
    } else if (Error reopened = open()) {
      return reopened;
    }
    return e;
  }

  // The rename has happened: the data file is the copy now, whether or not
  // the folder entry could be synced, so the store reopens on it either way.
  release();
  if (Error reopened = open()) return reopened;
  return moved.syncError;
}

Error Store::putRaw(std::string_view key, std::string_view value, std::int32_t expire) {
  return writeTo(key, value, expire);
}

Error Store::getRaw(std::string_view key, std::string& out) {
  isReady();
  auto it = keydir->find(key);
  if (it == keydir->end()) return ErrKeyNotFound;
  return readValue(it->second, out);
}

}  // namespace kvo
