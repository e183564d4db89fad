// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <mutex>

#include "platform/tcp_connect.h"

namespace core {

// Resolves a host and connects to it through Winsock. tcpConnect starts Winsock once, looks up the
// addresses and tries them in list order with connectOne until one succeeds. Each attempt holds
// its socket in a local TcpSocket, which closes it on failure and is moved to the caller on
// success.
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = o.release();
  }
  return *this;
}

void TcpSocket::shutdownBoth() {
  if (valid()) ::shutdown(static_cast<SOCKET>(s_), SD_BOTH);
}

void TcpSocket::reset() {
  if (valid()) ::closesocket(static_cast<SOCKET>(release()));
}

namespace {

std::string wsaText(int err) {
  char buf[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                 sizeof buf, nullptr);
  std::string text = buf;
  // System messages end in a full stop and a line break, which would sit badly inside a longer
  // sentence.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

Status connectOne(const ADDRINFOW* ai, std::chrono::steady_clock::time_point deadline,
                  TcpSocket& out) {
  TcpSocket s(
      static_cast<TcpSocket::Native>(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)));
  // INVALID_SOCKET has all bits set and so becomes kInvalid as a Native; the destructor then
  // closes nothing.
  if (static_cast<SOCKET>(s.get()) == INVALID_SOCKET)
    return Status::error(wsaText(WSAGetLastError()));
  SOCKET fd = static_cast<SOCKET>(s.get());
  u_long nb = 1;
  ioctlsocket(fd, FIONBIO, &nb);
  if (::connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    // WSAEWOULDBLOCK is how Winsock reports a non-blocking connect that is under way.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return Status::error(wsaText(WSAGetLastError()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    WSAPOLLFD p{fd, POLLOUT, 0};
    // Held at 0 or above, because a negative timeout would make WSAPoll wait without limit.
    int n = WSAPoll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n == 0) return Status::error("no answer in time (connection timed out)");
    // SO_ERROR tells how the finished attempt went, with 0 for connected.
    int soerr = 0;
    int len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (n < 0 || soerr != 0) return Status::error(wsaText(n < 0 ? WSAGetLastError() : soerr));
  }
  nb = 0;
  ioctlsocket(fd, FIONBIO, &nb);
  BOOL one = TRUE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  out = std::move(s);
  return Status::ok();
}

}  // namespace

Status tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout,
                  TcpSocket& out) {
  static std::once_flag once;
  // Winsock has to be started before the first lookup or socket; call_once makes threads that
  // arrive together wait for it.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  out.reset();
  std::wstring whost(host.begin(), host.end());
  std::wstring wport = std::to_wstring(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  if (int rc = GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &res); rc != 0)
    return Status::error("cannot resolve host '" + host + "': " + wsaText(rc));
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> list(res, &FreeAddrInfoW);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returned as it stands only if the list is empty; otherwise the last address tried supplies the
  // result.
  Status last = Status::error("no address for host '" + host + "'");
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    last = connectOne(ai, deadline, out);
    if (last.isOk()) break;
  }
  return last;
}

}  // namespace core
