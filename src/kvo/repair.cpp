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

}  // namespace

Error Repair(const std::string& filename, RepairReport& out) {
  out = RepairReport{};
  std::unique_ptr<File> file;
  if (Error e = File::openExisting(filename, file)) return e;
  if (Error e = file->lockShared()) return e;
  if (Error e = file->lockExclusive()) return e;

  if (Error e = file->size(out.originalSize)) return e;
  record::Scanner scan(*file, out.originalSize);
  record::Header h;
  std::string key;
  std::int64_t vpos = 0;
  while (scan.next(h, key, vpos)) {
  }
  if (scan.error().code() == Error::Code::Io) return scan.error();
  out.keptSize = scan.wholeEnd();
  out.damage = scan.error().message();
  if (out.keptSize == out.originalSize) return Error::none();

  if (Error e = copyWhole(*file, out.originalSize, filename, out.copyPath)) {
    out.keptSize = out.originalSize;
    return e;
  }
  if (Error e = file->truncate(out.keptSize)) return e;
  if (Error e = file->sync()) return e;
  out.cut = true;
  return file->close();
}

}  // namespace kvo
