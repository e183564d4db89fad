// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>

namespace core {

// The outcome of an engine step: success, or an error whose text is shown to
// the user as it stands (inside a log line or a message box).
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status ok() { return {}; }
  static Status error(std::string message) { return Status(std::move(message)); }

  bool isOk() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when there is an error
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

// The error a transfer pass gives when it took a stop signal.
inline constexpr const char* kStopping = "Stopping";

}  // namespace core
