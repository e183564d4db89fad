// SPDX-License-Identifier: MIT
#include "platform/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/wide_text_win.h"

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The system's line splits as the C runtime does; should it ever disagree
  // on the count, the runtime's own arguments are the safer guess.
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(utf8OfWide(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace platform
