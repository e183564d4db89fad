// SPDX-License-Identifier: MIT
#include "platform/standard_output.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace platform {

// Windows raises no signal for a closed pipe; the write reports it.
void prepareStandardOutput() {}

// Repeats WriteFile until `bytes` is used up, dropping what each call took; empty input succeeds
// without a write.
Error writeStandardOutput(std::string_view bytes, OutputEnd& end) {
  end = OutputEnd::None;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      // Read at once, before another call can replace the thread's last error.
      const DWORD code = GetLastError();
      // Both codes come from a pipe whose other end has closed or is closing.
      end = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ? OutputEnd::Closed
                                                               : OutputEnd::Failed;
      return Error::failure("can not write to standard output: " +
                            std::system_category().message(static_cast<int>(code)));
    }
    bytes.remove_prefix(written);
  }
  return Error::none();
}

}  // namespace platform
