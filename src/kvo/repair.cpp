// SPDX-License-Identifier: MIT
#include "kvo/repair.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kvo/file.h"
#include "kvo/record_format.h"

namespace kvo {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
// Earlier copies are never overwritten: each repair gets a name of its own.
constexpr int kCopyNames = 1000;

Error copyWhole(const File& from, std::int64_t size, const std::string& dataPath,
                std::string& copyPath) {
  std::unique_ptr<File> copy;
  Error e;
  for (int n = 0; n < kCopyNames; ++n) {
    copyPath = dataPath;
    copyPath += ".damaged";
    if (n > 0) copyPath.append(".").append(std::to_string(n));
    if (fileExists(copyPath)) continue;
    e = File::create(copyPath, /*exclusive=*/true, copy);
    if (!e) break;
  }
  if (!copy) {
    copyPath.clear();
    return e ? e : Error(Error::Code::Io, "repair: no free name for the copy of " + dataPath);
  }

  auto write = [&]() -> Error {
    std::vector<char> buf(kCopyChunk);
    for (std::int64_t at = 0; at < size;) {
      std::size_t got = 0;
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kCopyChunk));
      if (Error e = from.readAt(at, buf.data(), want, got)) return e;
      if (got < want) return Error(Error::Code::Io, "read: the data file shrank during the repair");
      std::size_t written = 0;
      if (Error e = copy->append({buf.data(), got}, written)) return e;
      at += static_cast<std::int64_t>(got);
    }
    if (Error e = copy->sync()) return e;
    if (Error e = copy->close()) return e;
    return syncFolderOf(copyPath);
  };
  if ((e = write())) {
    // An incomplete copy would pass for the damaged file.
    copy.reset();
    (void)removeFile(copyPath);
    copyPath.clear();
  }
  return e;
}

// Writes the sound records of `file` into a copy beside `filename` and
// renames it over the data file; the caller holds the data file's lock
// exclusively, so no store reads or appends meanwhile.
Error rewriteSound(File& file, std::int64_t size, const std::string& filename,
                   std::int64_t& keptSize) {
  const std::string temp = filename + "~";
  std::unique_ptr<File> copy;
  if (Error e = File::create(temp, /*exclusive=*/false, copy)) return e;
  MovesDone moved;  // the rename, then the folder flush
  auto write = [&]() -> Error {
    record::CarefulScanner scan(file, size);
    record::Header h;
    std::string key;
    std::string rec;
    std::int64_t vpos = 0;
    std::int64_t start = 0;
    keptSize = 0;
    while (scan.next(h, key, vpos, start)) {
      rec.resize(static_cast<std::size_t>(record::kHeaderSize + h.klen + h.vlen));
      std::size_t got = 0;
      if (Error e = file.readAt(start, rec.data(), rec.size(), got)) return e;
      if (got < rec.size()) return Error(Error::Code::Io, "read: the data file shrank");
      std::size_t written = 0;
      if (Error e = copy->append(rec, written)) return e;
      keptSize += static_cast<std::int64_t>(rec.size());
    }
    if (scan.error()) return scan.error();
    if (Error e = copy->sync()) return e;
    if (Error e = copy->close()) return e;
    // Where an open file cannot be replaced, ours goes first, and its lock
    // with it; the caller's ReplaceLock keeps other stores out until the new
    // file is in place.
    if (!kReplacesOpenFiles) (void)file.close();
    moved = replaceFiles({{temp, filename}});
    return moved.renameError;
  };
  if (Error e = write()) {
    copy.reset();
    (void)removeFile(temp);
    return e;
  }
  return moved.syncError;
}

}  // namespace

Error Repair(const std::string& filename, RepairReport& out, RepairScope scope) {
  out = RepairReport{};
  std::unique_ptr<ReplaceLock> replacing;
  if (Error e = ReplaceLock::acquire(filename, replacing)) return e;
  std::unique_ptr<File> file;
  if (Error e = File::openExisting(filename, file)) return e;
  if (Error e = file->lockShared()) return e;
  if (Error e = file->lockExclusive()) return e;

  if (Error e = file->size(out.originalSize)) return e;
  record::Scanner quick(*file, out.originalSize);
  record::Header h;
  std::string key;
  std::int64_t vpos = 0;
  std::int64_t start = 0;
  while (quick.next(h, key, vpos)) {
  }
  if (quick.error().code() == Error::Code::Io) return quick.error();

  record::CarefulScanner scan(*file, out.originalSize);
  while (scan.next(h, key, vpos, start)) {
  }
  if (scan.error()) return scan.error();
  out.keptSize = out.originalSize;
  if (scan.firstDamage() < 0) return Error::none();

  // The same rule as loading's: a prefix of one record after sound records.
  const bool tornTail =
      scan.firstDamage() == quick.wholeEnd() && scan.damageIsCutShort() && !scan.soundAfterDamage();
  out.insideDamage = !tornTail;
  out.damage = tornTail ? quick.error().message() : scan.damageText();
  if (out.insideDamage && scope == RepairScope::TornTailOnly) return Error::none();

  if (Error e = copyWhole(*file, out.originalSize, filename, out.copyPath)) return e;
  if (tornTail) {
    if (Error e = file->truncate(quick.wholeEnd())) return e;
    if (Error e = file->sync()) return e;
    out.keptSize = quick.wholeEnd();
  } else {
    std::int64_t kept = 0;
    if (Error e = rewriteSound(*file, out.originalSize, filename, kept)) return e;
    out.keptSize = kept;
  }
  out.cut = true;
  return file->close();
}

}  // namespace kvo
