// SPDX-License-Identifier: MIT
#pragma once

namespace platform {

// Whether the process's standard error is a terminal (a console window on
// Windows) rather than a file or a pipe.
bool stderrIsTerminal();

// Whether standard output is a terminal (a console window on Windows).
bool stdoutIsTerminal();
// The width of the terminal on standard error in columns; 0 when unknown.
int stderrColumns();

}  // namespace platform
