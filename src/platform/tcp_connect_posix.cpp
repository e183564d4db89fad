// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/tcp_connect.h"

namespace core {

// Resolves a host and connects to it over POSIX sockets. tcpConnect hands the addresses in list
// order to connectOne, with one deadline for them all, until one succeeds or the time is spent.
// connectOne keeps its descriptor in a local TcpSocket, so an early return closes it, and moves it
// to the caller only when it is ready for use.
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = o.release();
  }
  return *this;
}

void TcpSocket::shutdownBoth() {
  // The descriptor stays open, so its number cannot be reused while another thread still talks on
  // it.
  if (valid()) ::shutdown(static_cast<int>(s_), SHUT_RDWR);
}

void TcpSocket::reset() {
  if (valid()) ::close(static_cast<int>(release()));
}

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // "Connection refused" becomes "connection refused", but "I/O error" stays as it is because '/'
  // sorts below 'Z'.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// One address: non-blocking connect, poll until `deadline`, blocking again.
Status connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds timeout, TcpSocket& out) {
  TcpSocket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (!s.valid()) return Status::error(errnoText(errno));
  int fd = static_cast<int>(s.get());
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return Status::error(errnoText(errno));

  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Status::error(errnoText(errno));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Rounded up, so a limit of 1500 ms reads as 2 seconds and one of 300 ms does not read as
        // 0.
        return Status::error(
            "no answer within " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) +
            " seconds (connection timed out)");
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted or expired poll goes round again, which recomputes the time left and leaves
      // the timeout to the check above.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::error(errnoText(errno));
      if (n == 0) continue;
      // A ready socket only means that the attempt is over; SO_ERROR holds its outcome, 0 when
      // connected.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) return Status::error(errnoText(soerr));
      break;
    }
  }
  // The flags read before O_NONBLOCK was added make the socket blocking again.
  if (fcntl(fd, F_SETFL, flags) < 0) return Status::error(errnoText(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::move(s);
  return Status::ok();
}

}  // namespace

Status tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout,
                  TcpSocket& out) {
  // Emptied first, so a failure never leaves an earlier connection in `out`.
  out.reset();
  if (port < 1 || port > 65535) return Status::error("invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_NODATA) {
    // AI_ADDRCONFIG hides loopback-only hosts when no other interface is up.
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno.
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return Status::error("cannot resolve host '" + host + "': " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  Status last = Status::error("no address for host '" + host + "'");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    last = connectOne(ai, deadline, timeout, out);
    if (last.isOk()) return last;
    // Later addresses share the deadline, so they would have no time left.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return last;
}

}  // namespace core
