// SPDX-License-Identifier: MIT
#pragma once

// Which names a pass may move: its own temporary files never, names that a
// destination would file as one only one at a time, and on Windows no name
// that Windows cannot hold.

#include <map>
#include <string>

namespace core {

// Whether `name` has the form of our temporary names (temporaryNameFor):
// ".", a name, ".qbx-" and 16 lower-case hex digits.
bool isTemporaryName(const std::string& name);

// The form under which a folder that ignores letter case files `name`:
// ASCII and the common Latin, Greek and Cyrillic capitals of UTF-8 lowered
// (an approximation of Unicode's simple case folding). With
// `windowsRules`, trailing dots and spaces are dropped too, as Windows
// drops them.
std::string foldedName(const std::string& name, bool windowsRules);

// Why a Windows folder cannot hold a file named `name` (a character Windows
// refuses, or a device name such as NUL or COM1, with or without an
// extension), or empty when it can.
std::string whyWindowsRefuses(const std::string& name);

// The names one pass has moved or has in flight, by folded form.
class PassNames {
 public:
  explicit PassNames(bool windowsRules) : windowsRules_(windowsRules) {}

  // Takes `name` for the pass. False when another name of the pass folds to
  // the same form; `holder` is then that name, and `name` must wait for a
  // later pass.
  bool claim(const std::string& name, std::string& holder);

  // The line's reason for a name that claim() refused.
  static std::string whyWaiting(const std::string& holder);

 private:
  bool windowsRules_;
  std::map<std::string, std::string> byFolded_;
};

}  // namespace core
