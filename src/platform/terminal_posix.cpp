// SPDX-License-Identifier: MIT
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

// Asks each stream's own descriptor, so redirecting standard output does not change the answers
// for standard error.
bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool stdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

int stderrColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace platform
