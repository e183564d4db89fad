// SPDX-License-Identifier: MIT
#include <winsock2.h>

#include "platform/socket_wait.h"

namespace sftp {

// Asks WSAPoll about one socket, either for up to `limit` or, in the second function, with a zero
// timeout that returns at once. Here a failed poll (-1) counts as ready, like a socket event.
bool waitOnSocket(std::intptr_t socket, bool forWrite, std::chrono::milliseconds limit) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = static_cast<SHORT>(POLLRDNORM | (forWrite ? POLLWRNORM : 0));
  const int rc = WSAPoll(&p, 1, static_cast<INT>(limit.count()));
  return rc != 0;
}

bool socketHasRoom(std::intptr_t socket) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLWRNORM;
  const int rc = WSAPoll(&p, 1, 0);
  return rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
         (p.revents & POLLWRNORM) != 0;
}

}  // namespace sftp
