// SPDX-License-Identifier: MIT
#include "platform/terminal.h"

#include <windows.h>

#include <io.h>
#include <stdio.h>

namespace platform {

// Asks the C runtime about each stream and the console about its width.
bool stderrIsTerminal() {
  return ::_isatty(::_fileno(stderr)) != 0;
}

bool stdoutIsTerminal() {
  return ::_isatty(::_fileno(stdout)) != 0;
}

int stderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  // Both edges are inclusive: 0 to 79 makes 80 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
