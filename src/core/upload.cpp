// SPDX-License-Identifier: MIT
#include "core/upload.h"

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
// moved since we opened it. A producer still writing keeps its file.
Status checkUnchanged(LocalFile& file, const FileIdentity& atOpen) {
  FileIdentity held, named;
  if (Status s = file.identity(held)) return s;
  if (Status s = pathIdentity(file.path(), named)) return s;
  if (held != atOpen || named != atOpen) {
    return Status::error("local file " + file.path() +
                         " changed during the copy; it was not removed");
  }
  return Status::ok();
}

}  // namespace

Status send(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<char> buf;
  for (const std::string& name : listFolder(tr.LocalDir)) {
    const std::string localPath = joinLocal(tr.LocalDir, name);
    if (isFolder(localPath)) continue;
    if (ctx.stop.tryTake()) return Status::error(kStopping);

    const std::string remotePath = tr.RemoteDir + "/" + name;

    // The source is opened first, so a file we cannot read leaves an
    // existing remote file as it was.
    std::unique_ptr<LocalFile> local;
    if (Status s = LocalFile::openRead(localPath, local)) {
      return fail(ctx, "Error can not open local file: ", s);
    }
    FileIdentity atOpen;
    if (Status s = local->identity(atOpen)) return fail(ctx, "Error can not open local file: ", s);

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

    if (Status s = checkUnchanged(*local, atOpen)) return fail(ctx, "Error while sending: ", s);
    (void)local->close();
    local.reset();

    if (Status s = removeFile(localPath))
      return fail(ctx, "Error failed to remove local file: ", s);
    ctx.log.log(tr.Name + " send '" + name + "'");
  }
  return Status::ok();
}

}  // namespace core
