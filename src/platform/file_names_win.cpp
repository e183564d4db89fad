// SPDX-License-Identifier: MIT
#include "platform/file_names.h"

namespace platform {

bool windowsFileNames() {
  return true;
}

}  // namespace platform
