// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

// The outcome of an operation, the same type in every layer (the store, the
// SFTP protocol, the platform calls, the engine): success, or an error with a
// kind callers may test and a text shown to the user as it stands (inside a
// log line or a message box). Texts never carry a secret.
class [[nodiscard]] Status {
 public:
  enum class Code : std::uint8_t {
    Ok,
    Failed,           // any other failure; the text says what and why
    BlankKey,         // the store's ErrBlankKey
    KeyNotFound,      // the store's ErrKeyNotFound
    InvalidKeyIndex,  // the store's ErrInvalidKeyIndex
    Io,               // the file system refused; the text is the system's
    Format,           // a data file is damaged (header, key or value size)
    Json,             // a value has no JSON form, or stored JSON does not decode
    InUse,            // compaction while another store has the file open
    Sftp,             // an SFTP status; sftpCode() is the protocol's number
  };

  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status ok() { return {}; }
  static Status none() { return {}; }
  static Status error(std::string message) { return {Code::Failed, std::move(message)}; }
  static Status failure(std::string message) { return error(std::move(message)); }
  // An SFTP status code (SSH_FX_*, the server's or one the client made) with
  // its reason in plain words; SSH_FX_OK (0) is success.
  static Status error(std::uint32_t sftpCode, std::string reason) {
    if (sftpCode == 0) return {};
    Status s(Code::Sftp, std::move(reason));
    s.sftpCode_ = sftpCode;
    return s;
  }
  // "<what>: <system text for err>".
  static Status fromErrno(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += std::generic_category().message(err);
    return error(std::move(text));
  }

  bool isOk() const { return code_ == Code::Ok; }
  explicit operator bool() const { return !isOk(); }  // true when there is an error
  Code code() const { return code_; }
  // The SFTP status code: 0 (SSH_FX_OK) on success, 4 (SSH_FX_FAILURE) for
  // an error that did not come from the protocol.
  std::uint32_t sftpCode() const {
    return code_ == Code::Sftp ? sftpCode_ : isOk() ? 0 : kSftpFailure;
  }
  const std::string& message() const { return message_; }
  const std::string& reason() const { return message_; }

  // Same kind of error (and SFTP code); the texts may differ. Lets callers
  // recognise the store's well-known errors.
  bool operator==(const Status& other) const {
    return code_ == other.code_ && sftpCode_ == other.sftpCode_;
  }

 private:
  static constexpr std::uint32_t kSftpFailure = 4;
  Code code_ = Code::Ok;
  std::uint32_t sftpCode_ = 0;
  std::string message_;
};

// The error a transfer pass gives when it took a stop signal.
inline constexpr const char* kStopping = "Stopping";

}  // namespace base

// The layers name it as they always have.
namespace core {
using base::kStopping;
using base::Status;
}  // namespace core
