// SPDX-License-Identifier: MIT
#pragma once

// The local file operations of the upload and the download. Error texts name
// the operation and the path, then the system's reason, e.g.
// "open /data/in/a.txt: No such file or directory".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"

namespace core {

// Who a file is and what it held at one moment: a producer that appends,
// rewrites or replaces the file changes at least one of these.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const FileIdentity&) const = default;
};

// The names of every entry of `dir` (dot names included, "." and ".." left
// out), sorted in ascending byte order. `dir` is taken literally: *, ? and [
// are plain characters. A folder that is missing or cannot be read, and an
// empty `dir`, give an empty list.
std::vector<std::string> listFolder(const std::string& dir);

// Whether `path` is a folder, symbolic links followed. False when its status
// cannot be read.
bool isFolder(const std::string& path);

// `dir` joined with `name` by this system's path rules, then cleaned: doubled
// separators and "." elements dropped, ".." elements resolved.
std::string joinLocal(const std::string& dir, const std::string& name);

// The identity of what `path` names now, symbolic links followed.
Status pathIdentity(const std::string& path, FileIdentity& out);

// Removes the file `path`.
Status removeFile(const std::string& path);

// Flushes the folder `dir` itself, so that a name just created in it
// survives a crash.
Status syncFolder(const std::string& dir);

// An open local file. Destroying it closes it, ignoring errors.
class LocalFile {
 public:
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens an existing file for reading.
  static Status openRead(const std::string& path, std::unique_ptr<LocalFile>& out);
  // Opens for reading and writing, creating the file (read-write for
  // everyone, less the umask) or truncating it.
  static Status create(const std::string& path, std::unique_ptr<LocalFile>& out);

  // Reads up to `size` bytes; `got` 0 means end of file.
  Status read(char* buf, std::size_t size, std::size_t& got);
  // Writes all `size` bytes.
  Status write(const char* buf, std::size_t size);
  // Flushes the file's data and size to the disk.
  Status sync();
  // The identity of the open file (the one we hold, whatever its name now).
  Status identity(FileIdentity& out);
  // Closes and reports whether the system accepted it. Idempotent.
  Status close();

  const std::string& path() const { return path_; }

 private:
  LocalFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  std::intptr_t handle_;  // a descriptor or a HANDLE, by platform; -1 when closed
};

}  // namespace core
