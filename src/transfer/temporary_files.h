// SPDX-License-Identifier: MIT
#pragma once

// Temporary files of ours that a run killed mid-copy left behind. Nobody
// else removes them, and an upload from a folder that a download fills
// would otherwise send them on.

#include <chrono>
#include <cstdint>
#include <string>

#include "setup/transfer.h"
#include "transfer/pass_context.h"
#include "transfer/sftp_client.h"

namespace core {

// A temporary file that nobody has written for this long belongs to no copy
// in progress: a copy writes its file without pauses of minutes, and an
// hour leaves room for a clock that is a little off.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

// Why a temporary file that is not stale stays where it is.
inline constexpr const char* kTemporaryFileKept = "it is the temporary file of a copy in progress";

// Whether a temporary file modified at `mtimeNs` (nanoseconds since the
// epoch) is stale now.
bool staleTemporary(std::int64_t mtimeNs);

// The line of a stale temporary file the pass removed.
std::string removedTemporaryLine(const Transfer& tr, const std::string& name);

// Removes the stale temporary file `name` of the local folder. Gives its
// line, or empty when the file is not stale, not a plain file, or could
// not be removed (a later pass tries again).
std::string removeStaleLocal(const Transfer& tr, const std::string& name);

// Removes the stale temporary files of the local folder, each with a line.
// A folder that cannot be listed is left alone: the pass reports what
// matters about it.
void sweepLocalFolder(const Transfer& tr, PassContext& ctx);

// Removes the stale temporary files of the remote folder, each with a line;
// the removals go out together. A folder that cannot be listed is left
// alone, and so is a file the server refuses to remove.
void sweepRemoteFolder(const Transfer& tr, SftpClient& client, PassContext& ctx);

}  // namespace core
