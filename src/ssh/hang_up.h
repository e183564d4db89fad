// SPDX-License-Identifier: MIT
#pragma once
// Ending an SSH connection without waiting for the server, which may be
// gone or frozen. Only the session's own code and its tests use this.

#include <libssh2.h>

#include <functional>

#include "platform/tcp_connect.h"

namespace core {

// Says goodbye without blocking, cuts `sock`, runs `dropChannels` (whose
// channel frees then find the connection over and send nothing), frees
// `session` and closes `sock`. False when libssh2 kept hold of the session:
// its memory is then lost. A packet left half sent when the server stopped
// reading would hold it, every later packet queued behind it; the libssh2
// we build sends nothing on a connection after its goodbye
// (scripts/patches/libssh2-goodbye-frees-channels.patch), so it lets go.
bool hangUp(LIBSSH2_SESSION* session, TcpSocket& sock, const std::function<void()>& dropChannels);

}  // namespace core
