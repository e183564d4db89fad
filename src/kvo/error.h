// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "base/status.h"

namespace kvo {

// The outcome of a store operation, the one status type of every layer.
// Callers compare the code of the three well-known errors (ErrBlankKey,
// ErrKeyNotFound, ErrInvalidKeyIndex) and show the message of every other
// one as it stands.
using Error = base::Status;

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
