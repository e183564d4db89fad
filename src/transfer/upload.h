// SPDX-License-Identifier: MIT
#pragma once

// The upload pass: moves every file of a setup's local folder, one level
// deep, to its remote folder.

#include "base/status.h"
#include "setup/transfer.h"
#include "transfer/pass_context.h"
#include "transfer/sftp_client.h"

namespace core {

// Moves the regular files of `tr.LocalDir` (in ascending byte order of their
// names; sub-folders passed over) to "<RemoteDir>/<name>", one at a time:
// stop check, open local, check that nobody still writes it, create remote,
// copy, sync and close remote, check that the local file did not change
// meanwhile, delete local, log "<Name> send '<name>'". A local file is
// deleted only once its copy is closed on the server without error.
//
// Files that are not moved stay where they are with one line each,
// "<Name> kept '<name>': <why>", and the pass goes on: symbolic links and
// special files (never opened in a way that could block), a file another
// program holds open for writing, one modified less than
// `ctx.options.localSettle` before our clock, and a file that changed during
// its copy (its remote copy stays; a later pass copies it again).
//
// A file whose modification time is ahead of our clock moves only once two
// looks `localSettle` apart, on our monotonic clock, saw it unchanged: the
// pass looks at such files again after the others, once it has waited for
// that (at most `localSettle`, once), and keeps one that changed meanwhile.
// A look of an earlier pass made with the same `ctx` counts as the first.
// A stop signal that arrives during the wait ends the pass there.
//
// Gives none when the whole folder was handled, kStopping when a stop signal
// was taken (nothing logged), otherwise the error that ended the pass, whose
// line ("Error while sending: %v", "Error can not open local file: %v" or
// "Error failed to remove local file: %v") has been logged; a local folder
// that is not set, is missing or cannot be read is such an error. Nothing of
// the pass stays open when it returns.
Status send(const Transfer& tr, SftpClient& client, PassContext& ctx);

}  // namespace core
