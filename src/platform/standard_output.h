// SPDX-License-Identifier: MIT
#pragma once

// Standard output written without the C library's buffer and lock, for a
// console program whose output may be a pipe that stalls or closes: a write
// that waits holds nothing another thread needs, and a reader that has gone
// is reported instead of ending the process.

#include <string_view>

#include "platform/error.h"

namespace platform {

// Keeps a closed output from ending the process (SIGPIPE on POSIX), so that
// writes report it. Call at the top of main(), before any thread starts.
void prepareStandardOutput();

enum class OutputEnd { None, Closed, Failed };

// Writes all of `bytes` to standard output, waiting while the reader does not
// take them. `end` is Closed when the reader has gone (a broken pipe) and
// Failed on any other error, which the returned error describes.
Error writeStandardOutput(std::string_view bytes, OutputEnd& end);

}  // namespace platform
