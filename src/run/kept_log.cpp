// SPDX-License-Identifier: MIT
#include "run/kept_log.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/utf8_path.h"

namespace core {
namespace fs = std::filesystem;

namespace {

// The file and its older copies, as the system names them: the text is
// UTF-8, which a path made straight from it would not read on Windows.
fs::path keptFile(const std::string& path, int n = 0) {
  return platform::pathFromUtf8(n == 0 ? path : path + "." + std::to_string(n));
}

}  // namespace

KeptLog::KeptLog(std::string path) : path_(std::move(path)) {}

void KeptLog::rotate() {
  std::error_code ec;
  fs::remove(keptFile(path_, kKept), ec);
  for (int i = kKept - 1; i >= 1; --i) fs::rename(keptFile(path_, i), keptFile(path_, i + 1), ec);
  fs::rename(keptFile(path_), keptFile(path_, 1), ec);
}

void KeptLog::append(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with("\n")) {
    line.remove_suffix(1);
  }
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const fs::path file = keptFile(path_);
  const std::uint64_t size = fs::file_size(file, ec);
  if (!ec && size > 0 && size + line.size() + 1 > kLimit) rotate();

  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return;
  // Before the first byte: the folder is private already, the file is too.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
}

}  // namespace core
