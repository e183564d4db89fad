// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_system_kind.h"
#include "platform/wide_text_win.h"

namespace platform {

namespace {}  // namespace

FileSystemKind fileSystemKind(const std::string& path) {
  std::vector<wchar_t> root(MAX_PATH + 1);
  if (!GetVolumePathNameW(platform::wideOf(path).c_str(), root.data(),
                          static_cast<DWORD>(root.size()))) {
    return FileSystemKind::Unknown;
  }
  switch (GetDriveTypeW(root.data())) {
    case DRIVE_REMOTE:
      return FileSystemKind::Network;
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR:
      return FileSystemKind::Unknown;
    default:
      return FileSystemKind::Local;
  }
}

// On Windows the drive letters C to F decide alone (core::LocalPath), so any
// other path, a share, another drive or a relative path, is not local.
bool isLocalFolder(const std::string&) {
  return false;
}

}  // namespace platform
