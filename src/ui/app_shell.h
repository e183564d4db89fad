// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ui {

class AppWindow;

// The program: the start sequence, the message loop, the end. Gives the exit
// code. `afterStart` (test helpers only) is called once the window is shown.
int runApplication(int& argc, char** argv, const std::function<void(AppWindow&)>& afterStart = {});

// One line on standard error: local "YYYY/MM/DD HH:MM:SS", a blank, the text.
void writeDiagnostic(std::string_view text);
// A diagnostic line, then the end of the program with exit code 1. No box.
[[noreturn]] void fatal(std::string_view text);

// The "Warning" box for a data file that cannot be opened ("Can not open
// configuration file. Contact support"), then the end of the program with exit
// code 1. Every command that opens the store calls it when opening fails.
[[noreturn]] void ShowWarning();

// Makes the application-data folder and gives the data file's path; shows the
// "Error" box and ends the program (exit code 1) when it cannot.
std::string initAppDir();

// How the program ends (exit code 0 or 1). Tests replace it with a function
// that throws, to see a fatal path without losing the test process; the
// replacement must not return.
using ExitHandler = std::function<void(int code)>;
ExitHandler setExitHandler(ExitHandler handler);
[[noreturn]] void endProgram(int code);

}  // namespace ui
