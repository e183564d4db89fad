// SPDX-License-Identifier: MIT
#pragma once

// The byte stream an SFTP client talks over: an SSH channel in production
// (channel_transport.h), a scripted server in tests. Non-blocking: send and
// receive never wait; wait() is the one place the client sleeps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sftp {

class Transport {
 public:
  enum class Io {
    Ok,      // some bytes moved (`n` > 0)
    Again,   // nothing can move now; wait() and try again
    Closed,  // the stream has ended or failed for good; closedReason() says why
  };

  virtual ~Transport() = default;
  virtual Io send(const std::uint8_t* data, std::size_t size, std::size_t& n) = 0;
  virtual Io receive(std::uint8_t* buf, std::size_t size, std::size_t& n) = 0;
  // Sleeps until send or receive may make progress, at most `limit`. False
  // when the time ran out with nothing to do.
  virtual bool wait(std::chrono::milliseconds limit) = 0;
  // True when bytes (or the end) have already come off the wire for this
  // stream and wait for receive(): a stream sharing its socket with others
  // may have had them taken in while another stream read, so a wait on the
  // socket would not see them.
  virtual bool buffered() const { return false; }
  virtual std::string closedReason() const = 0;
};

}  // namespace sftp
