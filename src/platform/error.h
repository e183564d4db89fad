// SPDX-License-Identifier: MIT
#pragma once

#include "base/status.h"

namespace platform {

// The outcome of a platform call, the one status type of every layer. Its
// text names what failed and why, and never carries the secret a call was
// working on.
using Error = base::Status;

}  // namespace platform
