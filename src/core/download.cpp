// SPDX-License-Identifier: MIT
#include "core/download.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/local_files.h"
#include "core/stop_queue.h"

namespace core {

namespace {

Status fail(PassContext& ctx, const char* prefix, Status s) {
  ctx.log.log(prefix + s.message());
  return s;
}

// Whether `name`, joined to the local folder, names a file directly inside it.
bool landsInFolder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The remote file is removed only when what we copied is all it holds: we
// read to its end exactly the size it had when we opened it, and the file
// under its name still has that size and modification time. A producer still
// writing keeps its file.
Status checkUnchanged(SftpClient& client, const std::string& remotePath,
                      const RemoteAttributes& atOpen, std::uint64_t copied) {
  RemoteAttributes named;
  if (Status s = client.stat(remotePath, named)) return s;
  if (copied != atOpen.size || named.size != atOpen.size || named.mtime != atOpen.mtime) {
    return Status::error("remote file " + remotePath +
                         " changed during the copy; it was not removed");
  }
  return Status::ok();
}

}  // namespace

Status receive(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<RemoteEntry> entries;
  if (Status s = client.readDir(tr.RemoteDir, entries))
    return fail(ctx, "Error while receiving: ", s);

  std::vector<char> buf;
  for (const RemoteEntry& entry : entries) {
    if (ctx.stop.tryTake()) return Status::error(kStopping);
    if (entry.attrs.isDir || !landsInFolder(entry.name)) continue;

    const std::string remotePath = tr.RemoteDir + "/" + entry.name;

    // The source is opened first, so a file we cannot read leaves an
    // existing local file as it was.
    std::unique_ptr<SftpFile> remote;
    if (Status s = client.open(remotePath, remote)) return fail(ctx, "Error while receiving: ", s);
    RemoteAttributes atOpen;
    if (Status s = remote->fstat(atOpen)) return fail(ctx, "Error while receiving: ", s);

    if (tr.LocalDir.empty()) {
      return fail(ctx, "Error can not open local file: ",
                  Status::error("open " + entry.name + ": no local folder is set"));
    }
    const std::string localPath = joinLocal(tr.LocalDir, entry.name);
    std::unique_ptr<LocalFile> local;
    if (Status s = LocalFile::create(localPath, local))
      return fail(ctx, "Error can not open local file: ", s);

    if (buf.empty()) buf.resize(kCopyChunk);
    std::uint64_t copied = 0;
    ctx.reportProgress(tr.Name, entry.name, copied, atOpen.size);
    // Reading stops at the size the file had when opened: asking past it
    // would cost the server a batch of requests answered "end of file", per
    // file. Whatever was added meanwhile shows in the check below, and the
    // file is then kept for the next run.
    while (copied < atOpen.size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), atOpen.size - copied));
      std::size_t got = 0;
      if (Status s = remote->read(buf.data(), want, got))
        return fail(ctx, "Error while receiving: ", s);
      if (got == 0) break;
      if (Status s = local->write(buf.data(), got)) return fail(ctx, "Error while receiving: ", s);
      copied += got;
      ctx.reportProgress(tr.Name, entry.name, copied, atOpen.size);
    }

    // The copy counts as made only once it is on the disk, its name too.
    if (Status s = local->sync()) return fail(ctx, "Error while receiving: ", s);
    if (Status s = local->close()) return fail(ctx, "Error while receiving: ", s);
    local.reset();
    if (Status s = syncFolder(joinLocal(tr.LocalDir, ".")))
      return fail(ctx, "Error while receiving: ", s);

    if (Status s = checkUnchanged(client, remotePath, atOpen, copied)) {
      return fail(ctx, "Error while receiving: ", s);
    }
    (void)remote->close();
    remote.reset();

    if (Status s = client.remove(remotePath))
      return fail(ctx, "Error failed to remove remote file: ", s);
    ctx.log.log(tr.Name + " received '" + entry.name + "'");
  }
  return Status::ok();
}

}  // namespace core
