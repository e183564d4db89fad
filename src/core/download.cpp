// SPDX-License-Identifier: MIT
#include "core/download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/local_files.h"
#include "core/stop_queue.h"
#include "platform/durable_file.h"

namespace core {

namespace {

Status fail(PassContext& ctx, const char* prefix, Status s) {
  ctx.log.log(prefix + s.message());
  return s;
}

// A file that stays on the server, for a reason the line gives; the pass
// goes on.
void keep(PassContext& ctx, const Transfer& tr, const std::string& name, const std::string& why) {
  ctx.log.log(tr.Name + " kept '" + name + "': " + why);
}

// Whether `name`, joined to the local folder, names a file directly inside it.
bool landsInFolder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::string spoken(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " milliseconds";
}

// Whether a file with the server's modification time `mtime` may still be
// written. The server gives whole seconds, so the modification may have come
// up to a second after `mtime`; a time ahead of our clock counts as recent.
bool modifiedWithin(std::int64_t mtime, std::chrono::milliseconds settle) {
  // No settle time asks for no wait; the second's rounding below would
  // otherwise keep a file written this very second.
  if (settle <= std::chrono::milliseconds::zero()) return false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto latest = std::chrono::seconds(mtime) + std::chrono::seconds(1);
  return latest > now - settle;
}

// The remote file is removed only when what we copied is all it holds: we
// read to its end exactly the size it had when we opened it, and the file
// under its name still has that size and modification time.
Status unchanged(SftpClient& client, const std::string& remotePath, const RemoteAttributes& atOpen,
                 std::uint64_t copied, bool& same) {
  RemoteAttributes named;
  if (Status s = client.stat(remotePath, named)) return s;
  same = copied == atOpen.size && named.size == atOpen.size && named.mtime == atOpen.mtime;
  return Status::ok();
}

// Copies `remote` into `local` and closes it, synced. Gives the bytes copied,
// and tells `progressed` the bytes done when the copy starts and after each
// chunk.
template <typename Progressed>
Status copyInto(SftpFile& remote, const RemoteAttributes& atOpen, LocalFile& local,
                std::vector<char>& buf, std::uint64_t& copied, Progressed progressed) {
  copied = 0;
  progressed(copied);
  // Reading stops at the size the file had when opened: asking past it would
  // cost the server a batch of requests answered "end of file", per file.
  // Whatever was added meanwhile shows in the check after the copy, and the
  // file is then kept for the next run.
  while (copied < atOpen.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), atOpen.size - copied));
    std::size_t got = 0;
    if (Status s = remote.read(buf.data(), want, got)) return s;
    if (got == 0) break;
    if (Status s = local.write(buf.data(), got)) return s;
    copied += got;
    progressed(copied);
  }
  // The copy counts as made only once it is on the disk.
  if (Status s = local.sync()) return s;
  return local.close();
}

}  // namespace

Status receive(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<RemoteEntry> entries;
  if (Status s = client.readDir(tr.RemoteDir, entries))
    return fail(ctx, "Error while receiving: ", s);

  std::vector<char> buf;
  bool localFolderSeen = false;  // checked once, at the first file to copy
  for (const RemoteEntry& entry : entries) {
    if (ctx.stop.tryTake()) return Status::error(kStopping);
    if (entry.attrs.isDir || !landsInFolder(entry.name)) continue;

    const std::string remotePath = tr.RemoteDir + "/" + entry.name;

    // What a link leads to is looked at before it is opened: the server
    // would wait for ever on a FIFO's open, and a link to a folder is passed
    // over like a folder.
    RemoteAttributes target = entry.attrs;
    if (entry.attrs.isLink) {
      if (Status s = client.stat(remotePath, target)) {
        keep(ctx, tr, entry.name, "it is a symbolic link that leads nowhere");
        continue;
      }
    }
    if (target.isDir) continue;
    if (target.isSpecial) {
      keep(ctx, tr, entry.name, "it is not a regular file");
      continue;
    }

    // The source is opened first, so a file we cannot read leaves an
    // existing local file as it was; what was opened is looked at again.
    std::unique_ptr<SftpFile> remote;
    if (Status s = client.open(remotePath, remote)) return fail(ctx, "Error while receiving: ", s);
    RemoteAttributes atOpen;
    if (Status s = remote->fstat(atOpen)) return fail(ctx, "Error while receiving: ", s);
    if (atOpen.isDir) continue;
    if (atOpen.isSpecial) {
      keep(ctx, tr, entry.name, "it is not a regular file");
      continue;
    }
    if (modifiedWithin(atOpen.mtime, ctx.options.remoteSettle)) {
      keep(ctx, tr, entry.name, "modified less than " + spoken(ctx.options.remoteSettle) + " ago");
      continue;
    }

    if (tr.LocalDir.empty()) {
      return fail(ctx, "Error can not open local file: ",
                  Status::error("open " + entry.name + ": no local folder is set"));
    }
    if (!localFolderSeen) {
      if (Status s = checkFolder(tr.LocalDir))
        return fail(ctx, "Error can not open local file: ", s);
      localFolderSeen = true;
    }
    // The copy goes to a temporary name and replaces the local file only once
    // it is complete and on the disk: a failed copy never damages a file
    // already there, and a link under the name is replaced, not written
    // through.
    const std::string localPath = joinLocal(tr.LocalDir, entry.name);
    std::unique_ptr<LocalFile> local;
    if (Status s = LocalFile::createTemporary(localPath, local))
      return fail(ctx, "Error can not open local file: ", s);
    const std::string tempPath = local->path();
    if (buf.empty()) buf.resize(kCopyChunk);
    std::uint64_t copied = 0;
    Status copiedOk = copyInto(*remote, atOpen, *local, buf, copied, [&](std::uint64_t done) {
      ctx.reportProgress(tr.Name, entry.name, done, atOpen.size);
    });
    local.reset();
    bool same = false;
    if (copiedOk.isOk()) copiedOk = unchanged(client, remotePath, atOpen, copied, same);
    if (!copiedOk.isOk() || !same) (void)removeFile(tempPath);
    if (!copiedOk.isOk()) return fail(ctx, "Error while receiving: ", copiedOk);
    if (!same) {
      // A producer still writing keeps its file; a later pass copies it again.
      keep(ctx, tr, entry.name, "it changed during the copy");
      continue;
    }
    if (platform::Error e = platform::replaceFile(tempPath, localPath)) {
      (void)removeFile(tempPath);
      return fail(ctx, "Error can not open local file: ", Status::error(e.message()));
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
