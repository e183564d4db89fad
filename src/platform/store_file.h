// SPDX-License-Identifier: MIT
#pragma once

// The record store's view of the file system: one small interface, one
// source file per platform (store_file_posix.cpp, store_file_win.cpp).
// Failures come back as Error::Code::Io with the system's own text. The
// store (src/kvo) names these as its own (kvo/file.h), and replaces its data
// file and flushes its folder as every durable file does
// (platform/durable_file.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/durable_file.h"
#include "platform/error.h"

namespace platform::store {

class File {
 public:
  // A data file: opened for reading and appending (every write lands at the
  // end), created with owner-only permissions when missing, never truncated,
  // and shared with other handles in this and other processes. Holds a shared
  // advisory lock for as long as it is open; opening waits while a compaction
  // holds the lock exclusively (or a ReplaceLock) and then opens the file
  // that took its place.
  static Error openData(const std::string& path, std::unique_ptr<File>& out);
  // A file opened for writing only, created with owner-only permissions and
  // emptied when it exists (`exclusive`: fails when it exists).
  static Error create(const std::string& path, bool exclusive, std::unique_ptr<File>& out);
  // An existing file opened for reading and writing, without a lock of its own.
  static Error openExisting(const std::string& path, std::unique_ptr<File>& out);

  ~File();  // closes; errors ignored
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes all of `bytes` starting with one write call (the remainder of a
  // short write follows). `written` is what reached the file.
  Error append(std::string_view bytes, std::size_t& written);
  // Reads up to `n` bytes at `offset` without moving the file position;
  // `got` < `n` only at the end of the file.
  Error readAt(std::int64_t offset, char* buf, std::size_t n, std::size_t& got) const;
  Error size(std::int64_t& out) const;
  Error truncate(std::int64_t length);
  Error sync();
  Error close();

  // Turns the shared lock into an exclusive one without waiting. Code::InUse
  // ("data file is in use") when another handle holds the file; the shared
  // lock is held again on return either way unless this succeeded.
  Error lockExclusive();
  // Takes (or returns to) the shared lock.
  Error lockShared();

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the platform's descriptor or handle; -1 once closed
};

inline const char* const kInUseText = "data file is in use";

// Keeps other stores from opening a data file while it is being replaced.
// Where an open file cannot be replaced (Windows), a compaction or repair
// must let go of the data file, and with it the data file's own lock, before
// it moves the new file into place; a store that opened, appended and closed
// in that moment would lose its append to the move. So the stores' lock also
// lives in a file of its own beside the data file (its name followed by
// kStoreLockSuffix, kept for good): File::openData holds it while it opens,
// and this holds it, waiting while a store opens. Take it before the data
// file's exclusive lock (so an opener waiting for that lock never holds it)
// and let go of it before this process opens the data file again. Where the
// data file's own lock lasts across the move (POSIX) it takes nothing.
class ReplaceLock {
 public:
  static Error acquire(const std::string& dataPath, std::unique_ptr<ReplaceLock>& out);

 private:
  ReplaceLock() = default;
  FileLock lock_;  // let go of on destruction
};

inline constexpr const char* kStoreLockSuffix = ".store-lock";

// Removes `path`; a missing file is no error.
Error removeFile(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace platform::store
