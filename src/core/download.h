// SPDX-License-Identifier: MIT
#pragma once

// The download pass: moves every file of a setup's remote folder, one level
// deep, to its local folder.

#include "core/pass_context.h"
#include "core/sftp_client.h"
#include "core/status.h"
#include "core/transfer.h"

namespace core {

// Lists `tr.RemoteDir` once and moves its files, in the server's order, to
// `tr.LocalDir` joined with the name: stop check (for every entry, folders
// too), pass over folders and names that would not land directly inside
// LocalDir ("." , "..", names with / or \), open remote, create local, copy,
// flush and close local, check that the remote file did not change
// meanwhile, remove remote, log "<Name> received '<name>'". A remote file is
// removed only once its copy is on the local disk.
//
// Gives none when the whole folder was moved, kStopping when a stop signal
// was taken (nothing logged), otherwise the error that ended the pass, whose
// line ("Error while receiving: %v", "Error can not open local file: %v" or
// "Error failed to remove remote file: %v") has been logged. Nothing of the
// pass stays open when it returns.
Status receive(const Transfer& tr, SftpClient& client, PassContext& ctx);

}  // namespace core
