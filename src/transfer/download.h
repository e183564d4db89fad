// SPDX-License-Identifier: MIT
#pragma once

// The download pass: moves every file of a setup's remote folder, one level
// deep, to its local folder.

#include "base/status.h"
#include "setup/transfer.h"
#include "transfer/pass_context.h"
#include "transfer/sftp_client.h"

namespace core {

// Lists `tr.RemoteDir` once and moves its files, in the server's order, to
// `tr.LocalDir` joined with the name: stop check (for every entry, folders
// too; made when the pass first comes to the entry, which for small files
// may be when it opens them ahead of the one it copies), pass over folders
// and names that would not land directly inside LocalDir ("." , "..", names
// with / or \), open remote, copy into a new temporary file beside the
// local name, sync and close it, check that the remote file did not change
// meanwhile, rename the copy over the local name (durably), remove remote,
// log "<Name> received '<name>'". A remote file is
// removed only once its copy is on the local disk under its name; a copy
// that fails is dropped and never damages a local file already there, and a
// local link under the name is replaced, never written through.
//
// A copy reads to the server's end of file, whatever size the server gave
// (none, or one short of the content). Right before its removal the remote
// name is looked at once more; the removal goes out only when that look
// shows the file as it was at the open (size, modification time,
// permissions, owner).
//
// Entries that are not moved stay on the server with one line each,
// "<Name> kept '<name>': <why>", and the pass goes on: a name holding a NUL
// byte or a '/' (never opened), anything that is no regular file once links
// are followed (never opened; a link to a folder is passed over silently,
// like a folder), a file that changed between two looks
// `ctx.options.remoteSettle` apart (a partner may still be writing it), a
// file that changed during its copy, and one that changed after its copy was
// placed (the copy stays in place). An open the server refuses while other
// files are held (a handle limit it does not announce) makes the pass hold
// fewer files at once and open it again alone.
//
// The server's clock may be anywhere, so its modification times are only
// compared with each other: a file moves once a look at least `remoteSettle`
// after an earlier one, on our monotonic clock, saw it unchanged (a server
// that gives no time is judged on what it gives). The listing is a first
// look, and so is a look of an earlier pass made with the same `ctx`. Files
// that still need the second look are taken after the others, once the pass
// has waited for it (at most `remoteSettle`, once); a stop signal that
// arrives during the wait ends the pass there.
//
// Gives none when the whole folder was handled, kStopping when a stop signal
// was taken (nothing logged), otherwise the error that ended the pass, whose
// line ("Error while receiving: %v", "Error can not open local file: %v" or
// "Error failed to remove remote file: %v") has been logged; a local folder
// that is not set or is missing ends the pass at the first file to copy.
// After the error line, every file behind the failing one that was placed
// or kept still gets its line, in the folder's order.
// Nothing of the pass stays open when it returns.
Status receive(const Transfer& tr, SftpClient& client, PassContext& ctx);

}  // namespace core
