// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/agent_socket.h"

namespace core {

namespace {

// How often a wait looks at the stop check.
constexpr std::chrono::milliseconds kStopLook{200};

// Waits until `fd` is ready for `events`; Done, or why it is not.
AgentSocket::Io ready(int fd, short events, AgentSocket::Deadline deadline,
                      const std::function<bool()>& stop) {
  // Each pass sleeps at most 200 ms, so a stop request is noticed within about that time. With 450
  // ms left the waits are roughly 200, 200 and 50 ms, and the next pass returns TimedOut.
  for (;;) {
    if (stop && stop()) return AgentSocket::Io::Stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond counts as expired. Leaving here
    // also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) return AgentSocket::Io::TimedOut;
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kStopLook).count()));
    if (rc > 0) return AgentSocket::Io::Done;  // an error state shows in the read or write
    // An interrupted or expired slice goes round again, with the remaining time worked out afresh.
    if (rc < 0 && errno != EINTR) return AgentSocket::Io::Closed;
  }
}

}  // namespace

bool AgentSocket::connect(std::string& why) {
  // Drops an earlier connection first, since handle_ is overwritten below.
  close();
  why.clear();
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because strcpy also needs room for the terminating null.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    why = "its socket path is too long";
    return false;
  }
  std::strcpy(addr.sun_path, path);
  // Non-blocking mode makes send and recv return EAGAIN instead of sleeping, which leaves all
  // waiting to ready() with its deadline and stop check.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // A Unix socket connects at once or not at all; a listener whose queue is
  // full says EAGAIN, which counts as not reachable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Taken before the descriptor is closed, as close may change errno.
    why = std::strerror(errno);
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

AgentSocket::Io AgentSocket::sendAll(const std::uint8_t* data, std::size_t size, Deadline deadline,
                                     const std::function<bool()>& stop) {
  const int fd = static_cast<int>(handle_);
  if (fd < 0) return Io::Closed;
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to an agent that has gone would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Deadline and stop check are consulted only when the socket is full, so bytes it accepts at
      // once go out even after the deadline.
      if (Io io = ready(fd, POLLOUT, deadline, stop); io != Io::Done) return io;
      continue;
    }
    return Io::Closed;
  }
  return Io::Done;
}

AgentSocket::Io AgentSocket::receiveAll(std::uint8_t* buf, std::size_t size, Deadline deadline,
                                        const std::function<bool()>& stop) {
  const int fd = static_cast<int>(handle_);
  if (fd < 0) return Io::Closed;
  while (size > 0) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) {
      buf += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // End of stream before size bytes arrived; what was already received stays in buf.
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Io io = ready(fd, POLLIN, deadline, stop); io != Io::Done) return io;
      continue;
    }
    return Io::Closed;
  }
  return Io::Done;
}

void AgentSocket::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Makes a repeated close, such as the destructor's, do nothing.
  handle_ = -1;
}

}  // namespace core
