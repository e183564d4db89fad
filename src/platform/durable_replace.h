// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// The last step of replacing a file durably: a copy was written under a
// temporary name in the target's own folder and synced; this renames it over
// `target` in one step and makes the rename itself durable (the folder is
// synced). Whoever opens `target` meanwhile finds the old file or the whole
// new one, never a part, and a crash leaves one of the two. A symbolic link
// named `target` is replaced itself; what it pointed to is not touched.
//
// On failure before the rename `target` is as it was and `temp` is left for
// the caller to remove; a failure after it (the folder sync) leaves the new
// file in place and is reported all the same.
Error replaceFile(const std::string& temp, const std::string& target);

}  // namespace platform
