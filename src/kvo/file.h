// SPDX-License-Identifier: MIT
#pragma once

// The data file's operations, which the platform layer provides for each
// system (platform/store_file.h), and the durable replace and folder flush
// every durable file uses (platform/durable_file.h), under the store's own
// names.

#include "kvo/error.h"
#include "platform/durable_file.h"
#include "platform/store_file.h"

namespace kvo {

using platform::kReplacesOpenFiles;
using platform::MovesDone;
using platform::replaceFiles;
using platform::syncFolderOf;
using platform::store::File;
using platform::store::fileExists;
using platform::store::kInUseText;
using platform::store::removeFile;
using platform::store::ReplaceLock;

}  // namespace kvo
