// SPDX-License-Identifier: MIT
#include "core/kept_log.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace core {
namespace fs = std::filesystem;

// Appends lines to a log file and moves it to numbered older copies before a line would take it
// past kLimit. append() holds the mutex over the size check, rotate() and the write.
KeptLog::KeptLog(std::string path) : path_(std::move(path)) {}

void KeptLog::rotate() {
  std::error_code ec;
  fs::remove(path_ + "." + std::to_string(kKept), ec);
  // The highest number moves first, so no copy lands on one still to be moved.
  for (int i = kKept - 1; i >= 1; --i) {
    fs::rename(path_ + "." + std::to_string(i), path_ + "." + std::to_string(i + 1), ec);
  }
  fs::rename(path_, path_ + ".1", ec);
}

void KeptLog::append(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with("\n")) {
    line.remove_suffix(1);
  }
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path_, ec);
  // The 1 is the newline. An empty file is not rotated, even for an oversized line.
  if (!ec && size > 0 && size + line.size() + 1 > kLimit) rotate();

  std::ofstream out(fs::path(path_), std::ios::binary | std::ios::app);
  if (!out) return;
  // Before the first byte: the folder is private already, the file is too.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
}

}  // namespace core
