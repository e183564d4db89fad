// SPDX-License-Identifier: MIT
#pragma once

// The byte stream to the user's SSH agent, by platform: the Unix socket named
// by SSH_AUTH_SOCK, or on Windows the OpenSSH agent's named pipe. Every send
// and receive waits at most until a deadline and gives up as soon as the
// caller's stop check says so, so that an agent that never answers (one
// waiting for a confirmation nobody gives) cannot hold the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace core {

class AgentSocket {
 public:
  enum class Io {
    Done,      // every byte moved
    TimedOut,  // the deadline passed first
    Stopped,   // the stop check said true first
    Closed,    // the agent ended the connection, or it failed
  };
  using Deadline = std::chrono::steady_clock::time_point;

  AgentSocket() = default;
  ~AgentSocket() { close(); }
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  // Connects to the user's agent. False with `why` empty when no agent is
  // set up; false with `why` when one is named but cannot be reached.
  bool connect(std::string& why);
  Io sendAll(const std::uint8_t* data, std::size_t size, Deadline deadline,
             const std::function<bool()>& stop);
  Io receiveAll(std::uint8_t* buf, std::size_t size, Deadline deadline,
                const std::function<bool()>& stop);
  void close();

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

}  // namespace core
