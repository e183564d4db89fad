// SPDX-License-Identifier: MIT
#include "platform/command_line.h"

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // The range ends before argv[argc], the null pointer no std::string can take.
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
