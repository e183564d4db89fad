// SPDX-License-Identifier: MIT
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_wait.h"

namespace sftp {

// Waits with poll() against a fixed deadline, so signals do not stretch the limit: interrupted 200
// ms into 500, it polls again for about 300. The remainder is clamped at 0 because a negative
// timeout would wait forever.
bool waitOnSocket(std::intptr_t socket, bool forWrite, std::chrono::milliseconds limit) {
  pollfd p{};
  p.fd = static_cast<int>(socket);
  p.events = static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

bool socketHasRoom(std::intptr_t socket) {
  pollfd p{};
  p.fd = static_cast<int>(socket);
  p.events = POLLOUT;
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // poll() can report POLLOUT together with an error or hang-up, so writability alone is not
  // enough.
  return rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace sftp
