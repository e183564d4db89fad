// SPDX-License-Identifier: MIT
#pragma once

// Files that must never be seen half written and must survive a crash once
// written: the known-host file and its lock, a download's copies, the record
// store's data file. The one durable replace and the one folder flush.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// The last step of replacing a file durably: a copy was written under a
// temporary name in the target's own folder and synced; this renames it over
// `target` in one step and makes the rename itself durable (the folder is
// synced). Whoever opens `target` meanwhile finds the old file or the whole
// new one, never a part, and a crash leaves one of the two. A symbolic link
// named `target` is replaced itself; what it pointed to is not touched.
//
// On failure before the rename `target` is as it was and `temp` is left for
// the caller to remove; a failure after it (the folder sync) leaves the new
// file in place and is reported all the same (replaceFiles() tells the two
// apart). A refused rename is Code::Io, its text "rename <temp> to <target>:
// <the system's reason>".
Error replaceFile(const std::string& temp, const std::string& target);

// Whether replaceFile() may replace a file that some handle holds open. Not
// on Windows: MoveFileEx refuses a target that any handle holds open, even
// one opened with delete sharing.
extern const bool kReplacesOpenFiles;

// Makes the entries of the folder holding `path` durable, so that a name
// just created, renamed or removed there survives a crash as it is now.
// Where renames are durable on their own (Windows: MOVEFILE_WRITE_THROUGH,
// and NTFS journals its names), there is nothing to do. Errors are Code::Io.
Error syncFolderOf(const std::string& path);

// A copy written and synced under `temp`, bound for `target`.
struct FileMove {
  std::string temp;
  std::string target;
};

// What replaceFiles() did: `renamed` moves from the first are in place;
// `renameError` is the one after them that failed (none when all went);
// `syncError` says the folder sync after them failed, so none of the
// renamed ones is known to survive a crash.
struct MovesDone {
  std::size_t renamed = 0;
  Error renameError;
  Error syncError;
};

// replaceFile() for several copies bound for one folder, made durable
// together: each is renamed in order up to the first that fails, then the
// folder is synced once for all of them. A folder flush costs about as much
// as a file's, so a run of small copies pays one instead of one each.
MovesDone replaceFiles(const std::vector<FileMove>& moves);

// Tests only: called by replaceFiles() before its first rename, the moment
// in which a compaction or repair has let go of the data file where open
// files cannot be replaced. Empty by default.
inline std::function<void()> beforeReplaceForTesting;

// Replaces the file at `path` by one holding `content`: written to a
// temporary file of a unique name beside it (owner-only permissions), synced,
// renamed over `path`, then the folder synced. A reader sees the old whole
// file or the new whole file, never a mixture, and writers running at once
// never share a temporary file. On failure the temporary file is removed and
// `path` is as it was (unless only the folder sync failed: the error says so).
Error replaceFileDurably(const std::string& path, std::string_view content);

// An exclusive advisory lock on a lock file, held from acquire() until the
// object goes. Only processes that take the same lock are kept out; the lock
// file itself stays (removing it would let two processes lock two files).
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until this process holds the lock on `lockPath`, made (owner-only)
  // when missing. Holding the lock twice in one process is not supported.
  Error acquire(const std::string& lockPath);
  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;  // the descriptor or handle of the open lock file
};

}  // namespace platform
