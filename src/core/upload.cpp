// SPDX-License-Identifier: MIT
#include "core/upload.h"

#include <chrono>
#include <cstdint>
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

// A file that stays where it is, for a reason the line gives; the pass goes on.
void keep(PassContext& ctx, const Transfer& tr, const std::string& name, const std::string& why) {
  ctx.log.log(tr.Name + " kept '" + name + "': " + why);
}

const char* whyNotMoved(EntryKind kind) {
  return kind == EntryKind::Link ? "it is a symbolic link" : "it is not a regular file";
}

std::string spoken(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " milliseconds";
}

// Why a file that another program may still be writing must wait, or empty
// when it may go. No open writer is not enough: a producer that opens, writes
// and closes the file once per piece holds no handle between pieces, so a
// recent modification also keeps the file for a later pass.
std::string stillWritten(LocalFile& file, const FileIdentity& atOpen,
                         std::chrono::milliseconds settle) {
  if (file.writers() == LocalFile::Writers::Some) return "another program has it open for writing";
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t settleNs = std::chrono::nanoseconds(settle).count();
  if (atOpen.mtimeNs > nowNs - settleNs) return "modified less than " + spoken(settle) + " ago";
  return {};
}

// Fills `buf` as far as the file allows, so that each write hands the client
// a whole chunk to pipeline.
Status readFull(LocalFile& file, std::vector<char>& buf, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    std::size_t n = 0;
    if (Status s = file.read(buf.data() + got, buf.size() - got, n)) return s;
    if (n == 0) break;
    got += n;
  }
  return Status::ok();
}

// The local file is deleted only when what we copied is all it holds: the
// same file still under its name, neither its size nor its modification time
// moved since we opened it. A name that is gone or cannot be looked at
// counts as changed.
bool unchanged(LocalFile& file, const FileIdentity& atOpen) {
  FileIdentity held, named;
  return file.identity(held).isOk() && pathIdentity(file.path(), named).isOk() && held == atOpen &&
         named == atOpen;
}

}  // namespace

Status send(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<std::string> names;
  if (Status s = listFolder(tr.LocalDir, names)) return fail(ctx, "Error while sending: ", s);

  std::vector<char> buf;
  for (const std::string& name : names) {
    const std::string localPath = joinLocal(tr.LocalDir, name);
    // Only regular files move. Links and special files are passed over like
    // folders, before the stop check: a link could send a file from outside
    // the folder (and lose the link), a device never ends, a FIFO blocks.
    const EntryKind kind = entryKind(localPath);
    if (kind == EntryKind::Folder) continue;
    if (kind == EntryKind::Link || kind == EntryKind::Special) {
      keep(ctx, tr, name, whyNotMoved(kind));
      continue;
    }
    if (ctx.stop.tryTake()) return Status::error(kStopping);

    const std::string remotePath = tr.RemoteDir + "/" + name;

    // The source is opened first, so a file we cannot read leaves an
    // existing remote file as it was. What is opened is checked again: the
    // entry may have been replaced since it was looked at.
    std::unique_ptr<LocalFile> local;
    EntryKind opened = EntryKind::RegularFile;
    if (Status s = LocalFile::openSource(localPath, local, opened)) {
      return fail(ctx, "Error can not open local file: ", s);
    }
    if (local == nullptr) {
      if (opened != EntryKind::Folder) keep(ctx, tr, name, whyNotMoved(opened));
      continue;
    }
    FileIdentity atOpen;
    if (Status s = local->identity(atOpen)) return fail(ctx, "Error can not open local file: ", s);
    if (const std::string why = stillWritten(*local, atOpen, ctx.options.localSettle);
        !why.empty()) {
      keep(ctx, tr, name, why);
      continue;
    }

    std::unique_ptr<SftpFile> remote;
    if (Status s = client.create(remotePath, remote)) return fail(ctx, "Error while sending: ", s);

    if (buf.empty()) buf.resize(kCopyChunk);
    std::uint64_t sent = 0;
    ctx.reportProgress(tr.Name, name, sent, atOpen.size);
    for (;;) {
      std::size_t got = 0;
      if (Status s = readFull(*local, buf, got)) return fail(ctx, "Error while sending: ", s);
      if (got == 0) break;
      if (Status s = remote->write(buf.data(), got)) return fail(ctx, "Error while sending: ", s);
      sent += got;
      ctx.reportProgress(tr.Name, name, sent, atOpen.size);
      if (got < buf.size()) break;
    }

    // The copy counts as made only once the server has it on disk (when it
    // can say so) and has accepted the close.
    if (client.supportsFsync()) {
      if (Status s = remote->fsync()) return fail(ctx, "Error while sending: ", s);
    }
    const Status closed = remote->close();
    remote.reset();
    if (closed) return fail(ctx, "Error while sending: ", closed);

    // A producer still writing keeps its file; the next pass copies it again.
    const bool same = unchanged(*local, atOpen);
    (void)local->close();
    local.reset();
    if (!same) {
      keep(ctx, tr, name, "it changed during the copy");
      continue;
    }

    if (Status s = removeFile(localPath))
      return fail(ctx, "Error failed to remove local file: ", s);
    ctx.log.log(tr.Name + " send '" + name + "'");
  }
  return Status::ok();
}

}  // namespace core
