// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// The outcome of a platform call: success, or an error whose text names what
// failed and why. Texts never carry the secret a call was working on.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error none() { return {}; }
  static Error failure(std::string message) { return Error(std::move(message)); }
  // "<what>: <system text for err>".
  static Error fromErrno(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += std::generic_category().message(err);
    return Error(std::move(text));
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when there is an error
  const std::string& message() const { return message_; }

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

}  // namespace platform
