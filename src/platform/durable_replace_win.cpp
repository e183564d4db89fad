// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/durable_replace.h"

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

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk, so no
// folder sync follows.
Error replaceFile(const std::string& temp, const std::string& target) {
  if (!MoveFileExW(widen(temp).c_str(), widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error::failure("rename " + temp + " to " + target + ": " +
                          std::system_category().message(static_cast<int>(GetLastError())));
  }
  return Error::none();
}

}  // namespace platform
