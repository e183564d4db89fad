// SPDX-License-Identifier: MIT
#include "sftp/channel_transport.h"

#include <libssh2.h>

#include <algorithm>

#include "platform/socket_wait.h"

namespace sftp {

namespace {

constexpr std::chrono::milliseconds kKeepaliveLook{1000};

std::string sessionError(LIBSSH2_SESSION* session, int code) {
  char* msg = nullptr;
  libssh2_session_last_error(session, &msg, nullptr, 0);
  if (msg != nullptr && *msg != '\0') return msg;
  return "libssh2 error " + std::to_string(code);
}

}  // namespace

namespace {

// Calls `attempt` until it stops saying LIBSSH2_ERROR_EAGAIN, which only a
// non-blocking session says; between the calls `meanwhile` runs and the
// socket is waited on. Gives the last code, or LIBSSH2_ERROR_TIMEOUT once
// `idleLimit` passed without the socket stirring.
template <typename Attempt>
int untilDone(LIBSSH2_SESSION* session, std::intptr_t socket, std::chrono::milliseconds idleLimit,
              const std::function<void()>& meanwhile, Attempt attempt) {
  for (;;) {
    const int rc = attempt();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (meanwhile) meanwhile();
    const int dirs = libssh2_session_block_directions(session);
    if (!waitOnSocket(socket, (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0, idleLimit))
      return LIBSSH2_ERROR_TIMEOUT;
  }
}

Status openChannel(LIBSSH2_SESSION* session, std::intptr_t socket,
                   std::chrono::milliseconds idleLimit, const std::function<void()>& meanwhile,
                   std::uint32_t window, LIBSSH2_CHANNEL*& out) {
  out = nullptr;
  LIBSSH2_CHANNEL* ch = nullptr;
  int rc = untilDone(session, socket, idleLimit, meanwhile, [&] {
    ch = libssh2_channel_open_ex(session, "session", sizeof "session" - 1, window,
                                 LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    return ch != nullptr ? 0 : libssh2_session_last_errno(session);
  });
  if (ch == nullptr) {
    return Status::error(SSH_FX_NO_CONNECTION,
                         "cannot open a channel: " + sessionError(session, rc));
  }
  rc = untilDone(session, socket, idleLimit, meanwhile, [&] {
    return libssh2_channel_process_startup(ch, "subsystem", sizeof "subsystem" - 1, "sftp",
                                           sizeof "sftp" - 1);
  });
  if (rc != 0) {
    std::string why =
        rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED || rc == LIBSSH2_ERROR_CHANNEL_FAILURE
            ? "the server refused the \"sftp\" subsystem"
            : sessionError(session, rc);
    libssh2_channel_free(ch);
    return Status::error(SSH_FX_NO_CONNECTION, std::move(why));
  }
  // The subsystem's error output is not part of the protocol.
  libssh2_channel_handle_extended_data2(ch, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  out = ch;
  return Status::ok();
}

}  // namespace

Status ChannelTransport::open(LIBSSH2_SESSION* session, std::intptr_t socket, std::uint32_t window,
                              std::unique_ptr<ChannelTransport>& out) {
  out.reset();
  LIBSSH2_CHANNEL* ch = nullptr;
  // Blocking: libssh2 never asks to be called again, and keeps its own limit.
  if (Status st = openChannel(session, socket, std::chrono::milliseconds::zero(), {}, window, ch);
      !st.isOk())
    return st;
  libssh2_session_set_blocking(session, 0);
  out.reset(new ChannelTransport(session, ch, socket));
  return Status::ok();
}

Status ChannelTransport::openBeside(LIBSSH2_SESSION* session, std::intptr_t socket,
                                    std::uint32_t window, std::chrono::milliseconds idleLimit,
                                    const std::function<void()>& meanwhile,
                                    std::unique_ptr<ChannelTransport>& out) {
  out.reset();
  LIBSSH2_CHANNEL* ch = nullptr;
  if (Status st = openChannel(session, socket, idleLimit, meanwhile, window, ch); !st.isOk())
    return st;
  out.reset(new ChannelTransport(session, ch, socket));
  return Status::ok();
}

ChannelTransport::~ChannelTransport() {
  // Non-blocking: when the farewell cannot go out at once, the session frees
  // the channel with itself.
  libssh2_session_set_blocking(session_, 0);
  libssh2_channel_free(channel_);
}

Transport::Io ChannelTransport::closed(int code) {
  if (reason_.empty()) reason_ = "connection lost (" + sessionError(session_, code) + ")";
  return Io::Closed;
}

Transport::Io ChannelTransport::send(const std::uint8_t* data, std::size_t size, std::size_t& n) {
  n = 0;
  if (!reason_.empty()) return Io::Closed;
  const ssize_t rc =
      libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(data), size);
  if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) return Io::Again;
  if (rc < 0) return closed(static_cast<int>(rc));
  n = static_cast<std::size_t>(rc);
  return Io::Ok;
}

Transport::Io ChannelTransport::receive(std::uint8_t* buf, std::size_t size, std::size_t& n) {
  n = 0;
  if (!reason_.empty()) return Io::Closed;
  const ssize_t rc = libssh2_channel_read_ex(channel_, 0, reinterpret_cast<char*>(buf), size);
  if (rc > 0) {
    n = static_cast<std::size_t>(rc);
    return Io::Ok;
  }
  if (rc == LIBSSH2_ERROR_EAGAIN || (rc == 0 && !libssh2_channel_eof(channel_))) return Io::Again;
  if (rc == 0) {
    reason_ = "connection lost (the server closed the SFTP channel)";
    return Io::Closed;
  }
  return closed(static_cast<int>(rc));
}

bool ChannelTransport::buffered() const {
  return reason_.empty() &&
         (libssh2_poll_channel_read(channel_, 0) > 0 || libssh2_channel_eof(channel_) != 0);
}

bool ChannelTransport::wait(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // A keepalive, where the session has them on and one is due, goes out
    // only while nothing else is on its way and the socket takes it whole:
    // libssh2 would otherwise keep the rest of it in front of every later
    // packet. Its answer wakes the wait like any other bytes.
    int nextKeepalive = 0;
    const int dirs = libssh2_session_block_directions(session_);
    const bool outbound = (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    if (!outbound && socketHasRoom(socket_)) (void)libssh2_keepalive_send(session_, &nextKeepalive);
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (slice.count() < 0) slice = std::chrono::milliseconds::zero();
    // The keepalive clock counts whole seconds: looking every second sends
    // each one within a second of its time.
    if (nextKeepalive > 0) slice = std::min(slice, kKeepaliveLook);
    if (waitOnSocket(socket_, outbound, slice)) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace sftp
