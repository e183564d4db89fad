// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_system_kind.h"

namespace platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

FileSystemKind fileSystemKind(const std::string& path) {
  std::vector<wchar_t> root(MAX_PATH + 1);
  if (!GetVolumePathNameW(widen(path).c_str(), root.data(), static_cast<DWORD>(root.size()))) {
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
