// SPDX-License-Identifier: MIT
#pragma once

// Name resolution and TCP connect with a time limit, which libssh2 leaves to
// its caller.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace core {

// An owned, connected socket (a file descriptor, or a SOCKET on Windows).
class TcpSocket {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  TcpSocket() = default;
  explicit TcpSocket(Native s) : s_(s) {}
  ~TcpSocket() { reset(); }
  TcpSocket(TcpSocket&& o) noexcept : s_(o.release()) {}
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  Native get() const { return s_; }
  bool valid() const { return s_ != kInvalid; }
  Native release() {
    Native s = s_;
    s_ = kInvalid;
    return s;
  }
  // Makes every later send and receive fail at once, so that code still
  // talking on the socket cannot wait for an unresponsive peer.
  void shutdownBoth();
  void reset();

 private:
  Native s_ = kInvalid;
};

// Resolves `host` and connects to the first of its addresses that answers,
// giving up after `timeout` in all. The socket is blocking, with TCP_NODELAY
// (small SSH packets must not wait for the previous one's acknowledgement).
// The error text is short and human ("connection refused").
Status tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout,
                  TcpSocket& out);

}  // namespace core
