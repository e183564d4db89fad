// SPDX-License-Identifier: MIT
#pragma once

// The data file's operations, which the platform layer provides for each
// system (platform/store_file.h), under the store's own names.

#include "kvo/error.h"
#include "platform/store_file.h"

namespace kvo {

using platform::store::File;
using platform::store::fileExists;
using platform::store::kInUseText;
using platform::store::kReplacesOpenFiles;
using platform::store::removeFile;
using platform::store::replaceFile;
using platform::store::ReplaceLock;
using platform::store::syncFolderOf;

}  // namespace kvo
