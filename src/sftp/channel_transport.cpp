// SPDX-License-Identifier: MIT
#include "sftp/channel_transport.h"

#include <libssh2.h>

#include "sftp/socket_wait.h"

namespace sftp {

namespace {

std::string sessionError(LIBSSH2_SESSION* session, int code) {
  char* msg = nullptr;
  libssh2_session_last_error(session, &msg, nullptr, 0);
  if (msg != nullptr && *msg != '\0') return msg;
  return "libssh2 error " + std::to_string(code);
}

}  // namespace

Status ChannelTransport::open(LIBSSH2_SESSION* session, std::intptr_t socket, std::uint32_t window,
                              std::unique_ptr<ChannelTransport>& out) {
  out.reset();
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_ex(session, "session", sizeof "session" - 1, window,
                                                LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
  if (ch == nullptr) {
    const int code = libssh2_session_last_errno(session);
    return Status::error(SSH_FX_NO_CONNECTION,
                         "cannot open a channel: " + sessionError(session, code));
  }
  const int rc = libssh2_channel_process_startup(ch, "subsystem", sizeof "subsystem" - 1, "sftp",
                                                 sizeof "sftp" - 1);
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
  libssh2_session_set_blocking(session, 0);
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

bool ChannelTransport::wait(std::chrono::milliseconds limit) {
  const int dirs = libssh2_session_block_directions(session_);
  return waitOnSocket(socket_, (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0, limit);
}

}  // namespace sftp
