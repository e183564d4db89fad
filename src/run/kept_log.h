// SPDX-License-Identifier: MIT
#pragma once

// The kept log: every line a run writes, also in a file of the
// application-data folder, so that a run nobody watched (a scheduled runner,
// a window left open overnight) can be read afterwards. The window's runs and
// the runner's write the same file.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace core {

class KeptLog {
 public:
  // A file that would grow past this is moved aside first.
  static constexpr std::uint64_t kLimit = std::uint64_t{1} << 20;
  // How many moved-aside files are kept: "<path>.1" (the newest) to "<path>.5".
  static constexpr int kKept = 5;

  explicit KeptLog(std::string path);

  // Appends `line` with its "\r\n" made a plain line feed. When the file
  // would grow past kLimit, "<path>.5" is dropped, ".4" … ".1" move up by
  // one and the file becomes ".1" before the line goes into a new one. The
  // file is readable by its owner only. A file that cannot be written loses
  // the line silently: a run never ends for its kept log. Callable from any
  // thread; the file is opened for each line, so that another process
  // writing it (the runner beside the window) and its rotations are seen.
  void append(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  void rotate();

  std::string path_;
  std::mutex mutex_;  // one append at a time within the process
};

}  // namespace core
