// SPDX-License-Identifier: MIT
#pragma once

// A folder of the fuzzer's own for the files an input becomes, made once
// per process and emptied before each input.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qbx::fuzz {

inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qbx-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return d;
  }();
  return dir;
}

// Empties the folder and gives the path of `name` in it.
inline std::string freshPath(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
  return (scratch() / name).string();
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qbx::fuzz
