// SPDX-License-Identifier: MIT
#pragma once

// The SFTP byte stream on a libssh2 session channel with the subsystem
// "sftp". The channel's receive window is ours to choose: it caps how many
// reply bytes the server may send before we read them, so a pipeline of
// reads needs a window at least as large as the bytes it keeps in flight.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sftp/status.h"
#include "sftp/transport.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace sftp {

class ChannelTransport : public Transport {
 public:
  // Opens the channel and asks for the subsystem, in the session's blocking
  // mode (its own time limit applies), then switches the session to
  // non-blocking for good. `session` and `socket` stay the caller's and
  // must outlive the transport.
  static Status open(_LIBSSH2_SESSION* session, std::intptr_t socket, std::uint32_t window,
                     std::unique_ptr<ChannelTransport>& out);
  // open() for one more channel beside those already open on a session in
  // non-blocking mode: where it would wait, it calls `meanwhile` (which
  // keeps the open channels moving) and waits on the socket, until
  // `idleLimit` passes with nothing moving.
  static Status openBeside(_LIBSSH2_SESSION* session, std::intptr_t socket, std::uint32_t window,
                           std::chrono::milliseconds idleLimit,
                           const std::function<void()>& meanwhile,
                           std::unique_ptr<ChannelTransport>& out);
  // Frees the channel without waiting for the server.
  ~ChannelTransport() override;
  ChannelTransport(const ChannelTransport&) = delete;
  ChannelTransport& operator=(const ChannelTransport&) = delete;

  Io send(const std::uint8_t* data, std::size_t size, std::size_t& n) override;
  Io receive(std::uint8_t* buf, std::size_t size, std::size_t& n) override;
  // Sends the session's keepalives while it waits, where the session has
  // them on (libssh2_keepalive_config, with a reply asked): their answers
  // wake it like any other bytes, so a server that answers nothing on the
  // channel yet keeps the connection alive does not look silent.
  bool wait(std::chrono::milliseconds limit) override;
  bool buffered() const override;
  std::string closedReason() const override { return reason_; }

 private:
  ChannelTransport(_LIBSSH2_SESSION* session, _LIBSSH2_CHANNEL* channel, std::intptr_t socket)
      : session_(session), channel_(channel), socket_(socket) {}
  Io closed(int code);

  _LIBSSH2_SESSION* session_;
  _LIBSSH2_CHANNEL* channel_;
  std::intptr_t socket_;
  std::string reason_;
};

}  // namespace sftp
