// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace platform {

enum class FileSystemKind {
  Local,    // the machine's own disks (and anything not known to be remote)
  Network,  // NFS, SMB/CIFS, SSHFS and other network file systems
  Unknown,  // the system could not tell (missing path, query refused)
};

// The kind of file system that holds `path`. Symbolic links are followed.
FileSystemKind fileSystemKind(const std::string& path);

// True when `path` names a folder on this machine's own disks in the form the
// platform's users write such folders. Paths that are relative, or that name a
// share or a mount of a network file system, are not local. Drive letters are
// judged by the caller (core::LocalPath) on every platform.
bool isLocalFolder(const std::string& path);

}  // namespace platform
