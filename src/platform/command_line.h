// SPDX-License-Identifier: MIT
#pragma once

// The program's arguments as the UTF-8 text every other part takes. On
// Windows the C runtime's argv spells them in the ANSI code page, which
// cannot hold every name a user gives (a setup, a file); there they are read
// from the system's UTF-16 command line instead.

#include <string>
#include <vector>

namespace platform {

// Every argument, the program's own name first, as main() received them
// (`argc` and `argv`, used where the system keeps them in UTF-8 already).
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace platform
