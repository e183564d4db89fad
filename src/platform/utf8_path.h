// SPDX-License-Identifier: MIT
#pragma once

// Paths travel through the program as UTF-8 text. A std::filesystem::path
// made straight from a std::string reads it in the ANSI code page on Windows,
// which cannot name every folder a user has; these two cross over as UTF-8,
// so that Windows sees every path as UTF-16 whatever its characters.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform
