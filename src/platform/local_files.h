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

#include "base/status.h"

namespace core {

// Who a file is and what it held at one moment: a producer that appends,
// rewrites or replaces the file changes at least one of these.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970-01-01 UTC

  bool operator==(const FileIdentity&) const = default;
};

// Whether `dir` names a folder: an empty `dir`, a missing folder and
// anything else under the name are errors ("local folder <dir> does not
// exist", ...).
Status checkFolder(const std::string& dir);

// The names of every entry of `dir` (dot names included, "." and ".." left
// out), sorted in ascending byte order. `dir` is taken literally: *, ? and [
// are plain characters. Errors as checkFolder's, and for a folder that
// cannot be read.
Status listFolder(const std::string& dir, std::vector<std::string>& names);

// What a folder entry is. Only regular files are ever moved.
enum class EntryKind {
  RegularFile,
  Folder,   // a folder, or a symbolic link to one
  Link,     // a symbolic link to anything else, or to nothing
  Special,  // a FIFO, socket or device
  Unknown,  // its status cannot be read
};

// The kind of `path`, its last element not followed except to tell a link
// to a folder. Nothing is opened.
EntryKind entryKind(const std::string& path);

// `dir` joined with `name` by this system's path rules, then cleaned: doubled
// separators and "." elements dropped, ".." elements resolved. The one way a
// local folder and a name are joined.
std::string joinLocal(const std::string& dir, const std::string& name);

// joinLocal() by Linux's rules (`windowsRules` false: '/' separates) or by
// Windows' (either slash separates, '\\' joins, a drive "X:" leads): the one
// cleaning behind joinLocal(), callable with either system's rules anywhere.
std::string joinPath(const std::string& dir, const std::string& name, bool windowsRules);

// The identity of what `path` names now, symbolic links followed.
Status pathIdentity(const std::string& path, FileIdentity& out);

// A fresh private name for a file on its way to the name `name` (a base
// name, no folder): ".", `name` (cut to stay within a name's limit), ".qbx-"
// and 16 random hex digits. The one maker of such names, for local and
// remote folders alike.
Status temporaryNameFor(const std::string& name, std::string& out);

// Removes the file `path`.
Status removeFile(const std::string& path);

// An open local file. Destroying it closes it, ignoring errors.
class LocalFile {
 public:
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens the regular file `path` for reading, without following a last
  // symbolic link and without ever blocking (a FIFO would wait for a writer
  // for ever). When `path` turns out to be anything but a regular file, `out`
  // stays empty, `kind` says what it is and no error is given.
  static Status openSource(const std::string& path, std::unique_ptr<LocalFile>& out,
                           EntryKind& kind);
  // Creates a new file with a unique name beside `target` (in the same
  // folder, its name starting with "." and `target`'s name), for reading and
  // writing, read-write for everyone less the umask. Never opens an existing
  // file, nor anything through a link. path() is the new file's.
  static Status createTemporary(const std::string& target, std::unique_ptr<LocalFile>& out);

  // Reads up to `size` bytes; `got` 0 means end of file.
  Status read(char* buf, std::size_t size, std::size_t& got);
  // Writes all `size` bytes.
  Status write(const char* buf, std::size_t size);
  // Flushes the file's data and size to the disk.
  Status sync();
  // The identity of the open file (the one we hold, whatever its name now).
  Status identity(FileIdentity& out);

  enum class Writers { None, Some, Unknown };
  // Whether any process, this one included, holds the file open for writing
  // now; Unknown where the system cannot tell (Linux: a lease is refused
  // for want of ownership, or the file system has no leases).
  Writers writers();
  // Closes and reports whether the system accepted it. Idempotent.
  Status close();

  const std::string& path() const { return path_; }

 private:
  // A fresh name for createTemporary(): the folder of `target` and
  // temporaryNameFor() of `target`'s name.
  static Status temporaryName(const std::string& target, std::string& out);

  LocalFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  std::intptr_t handle_;  // a descriptor or a HANDLE, by platform; -1 when closed
};

}  // namespace core
