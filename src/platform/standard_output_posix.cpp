// SPDX-License-Identifier: MIT
#include "platform/standard_output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// Writes straight to the descriptor. Ignoring SIGPIPE makes a write to a broken pipe fail with
// EPIPE, which the write loop reports as Closed; this must therefore be set up before the first
// write.
void prepareStandardOutput() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

Error writeStandardOutput(std::string_view bytes, OutputEnd& end) {
  end = OutputEnd::None;
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      end = errno == EPIPE ? OutputEnd::Closed : OutputEnd::Failed;
      return Error::fromErrno("can not write to standard output", errno);
    }
    // After a short write the next pass offers only the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error::none();
}

}  // namespace platform
