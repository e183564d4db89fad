// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kvo {

// The outcome of a store operation. Errors are values: callers compare the
// code of the three well-known errors (ErrBlankKey, ErrKeyNotFound,
// ErrInvalidKeyIndex) and show the message of every other one as it stands.
class [[nodiscard]] Error {
 public:
  enum class Code {
    None,             // success
    BlankKey,         // ErrBlankKey
    KeyNotFound,      // ErrKeyNotFound
    InvalidKeyIndex,  // ErrInvalidKeyIndex
    Io,               // the file system refused; message is the system's text
    Format,           // the data file is damaged (header, key or value size)
    Json,             // a value has no JSON form, or stored JSON does not decode
    InUse,            // compaction while another store has the file open
    Other,
  };

  Error() = default;
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error none() { return {}; }

  bool ok() const { return code_ == Code::None; }
  explicit operator bool() const { return !ok(); }  // true when there is an error
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  bool operator==(const Error& other) const { return code_ == other.code_; }

 private:
  Code code_ = Code::None;
  std::string message_;
};

inline const Error ErrBlankKey{Error::Code::BlankKey, "kvo: key can not be blank"};
inline const Error ErrKeyNotFound{Error::Code::KeyNotFound, "kvo: key not found"};
inline const Error ErrInvalidKeyIndex{Error::Code::InvalidKeyIndex,
                                      "kvo: key index is greater than number of fields"};

// A breach of an operation's contract (an operation on a closed store, a
// target of the wrong kind). Raised, never returned; the store releases its
// lock as it passes. The text is one of the fixed usage texts.
class UsageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace kvo
