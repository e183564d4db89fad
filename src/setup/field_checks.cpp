// SPDX-License-Identifier: MIT
#include "setup/field_checks.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "platform/file_system_kind.h"
#include "platform/utf8_path.h"

namespace core {

Status Mandatory(std::string_view value) {
  if (value.empty()) return Status::error(kMissingValue);
  return Status::ok();
}

Status MandatoryDir(const std::string& path) {
  if (path.empty()) return Status::error(kMissingValue);
  // The system would read a path with a NUL byte as a shorter one.
  if (path.find('\0') != std::string::npos) return Status::error(kCanNotAccessFolder);
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(platform::pathFromUtf8(path), ec);
  // not_found also covers a path that passes through a plain file, which
  // Windows reports as a missing path as well.
  if (st.type() == std::filesystem::file_type::not_found) {
    return Status::error(kFolderDoesNotExist);
  }
  if (ec) return Status::error(kCanNotAccessFolder);
  return Status::ok();
}

Status KeyFileCheck(const std::string& path) {
  if (path.empty()) return Status::ok();
  if (path.find('\0') != std::string::npos) return Status::error(kCanNotAccessFile);
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(platform::pathFromUtf8(path), ec);
  if (st.type() == std::filesystem::file_type::not_found) return Status::error(kFileDoesNotExist);
  if (ec) return Status::error(kCanNotAccessFile);
  if (st.type() == std::filesystem::file_type::directory) return Status::error(kFolderNotFile);
  return Status::ok();
}

Status InRange(long long value, long long min, long long max) {
  if (value < min || value > max) return Status::error(kOutOfRange);
  return Status::ok();
}

bool LocalPath(const std::string& path) {
  static constexpr std::array<std::string_view, 8> kLocalDrives = {
      "C:", "D:", "E:", "F:", "c:", "d:", "e:", "f:"};
  for (std::string_view drive : kLocalDrives) {
    if (path.starts_with(drive)) return true;
  }
  return platform::isLocalFolder(path);
}

}  // namespace core
