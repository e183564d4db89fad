// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvo {
class Store;
}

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

// Opens the store that start-up holds until the end (a torn tail is cut
// back first; damage before the last record is said once in a box and the
// store, which then refuses to write, is given all the same). Shows the store
// warning and ends the program when the file can't be opened or loaded.
std::unique_ptr<kvo::Store> openStartupStore(const std::string& configPath);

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
