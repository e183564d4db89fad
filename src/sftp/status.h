// SPDX-License-Identifier: MIT
#pragma once

// The outcome of an SFTP operation: success, or a status code (the server's,
// or SSH_FX_CONNECTION_LOST / SSH_FX_BAD_MESSAGE made by the client) with a
// reason in plain words. The caller adds what was done to which path.

#include <cstdint>
#include <string>
#include <utility>

#include "sftp/protocol.h"

namespace sftp {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status ok() { return {}; }
  static Status error(std::uint32_t code, std::string reason) {
    return Status(code, std::move(reason));
  }

  bool isOk() const { return code_ == SSH_FX_OK; }
  std::uint32_t code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  Status(std::uint32_t code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::uint32_t code_ = SSH_FX_OK;
  std::string reason_;
};

}  // namespace sftp
