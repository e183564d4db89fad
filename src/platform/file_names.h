// SPDX-License-Identifier: MIT
#pragma once

namespace platform {

// Whether this system's local folders follow Windows' naming: letter case
// and trailing dots and spaces ignored, some characters and device names
// refused.
bool windowsFileNames();

}  // namespace platform
