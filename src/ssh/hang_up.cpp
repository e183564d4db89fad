// SPDX-License-Identifier: MIT
#include "ssh/hang_up.h"

namespace core {

bool hangUp(LIBSSH2_SESSION* session, TcpSocket& sock, const std::function<void()>& dropChannels) {
  // Nothing here may wait for the server: the goodbye goes out if it can at
  // once, and once the socket is cut, every later message fails at once.
  libssh2_session_set_blocking(session, 0);
  libssh2_session_disconnect(session, "closed by client");
  sock.shutdownBoth();
  if (dropChannels) dropChannels();
  const bool freed = libssh2_session_free(session) == 0;
  sock.reset();
  return freed;
}

}  // namespace core
