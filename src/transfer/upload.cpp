// SPDX-License-Identifier: MIT
#include "transfer/upload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/activity_log.h"
#include "platform/local_files.h"
#include "run/stop_queue.h"
#include "transfer/settle.h"

namespace core {

namespace {

Status fail(PassContext& ctx, const char* prefix, Status s) {
  if (!ctx.stoppedWaiting(s)) ctx.log.log(prefix + s.message());
  return s;
}

// The line of a file that stays where it is, for the reason it gives; the
// pass goes on.
std::string keptLine(const Transfer& tr, const std::string& name, const std::string& why) {
  return tr.Name + " kept '" + name + "': " + why;
}

void keep(PassContext& ctx, const Transfer& tr, const std::string& name, const std::string& why) {
  ctx.log.log(keptLine(tr, name, why));
}

const char* whyNotMoved(EntryKind kind) {
  return kind == EntryKind::Link ? "it is a symbolic link" : "it is not a regular file";
}

// What a look at a local file saw, for the settle rule.
SourceLook lookOf(const FileIdentity& id) {
  SourceLook look;
  look.size = id.size;
  look.mtimeNs = id.mtimeNs;
  look.device = id.device;
  look.inode = id.inode;
  return look;
}

// How long a file that nobody holds open for writing has rested.
enum class Rest {
  Settled,
  Fresh,    // modified less than the settle time ago by our clock
  Watched,  // its time is ahead of our clock, and no look the settle time ago saw it so
};

// No open writer is not enough: a producer that opens, writes and closes the
// file once per piece holds no handle between pieces, so a recent
// modification also keeps the file. Our clock stamps local files, so a time
// the settle time or more before it is believed; a time ahead of it tells
// nothing, and the file moves only once two looks the settle time apart saw
// it unchanged.
Rest restOf(SettleTracker& looks, const std::string& name, const FileIdentity& atOpen,
            SettleClock::time_point lookedAt, std::chrono::milliseconds settle) {
  if (settle <= std::chrono::milliseconds::zero()) return Rest::Settled;
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t settleNs = std::chrono::nanoseconds(settle).count();
  if (atOpen.mtimeNs <= nowNs - settleNs) return Rest::Settled;
  const SettleTracker::Judgement seen = looks.look(name, lookOf(atOpen), lookedAt, settle);
  if (seen.verdict == SettleTracker::Verdict::Settled) return Rest::Settled;
  return atOpen.mtimeNs <= nowNs ? Rest::Fresh : Rest::Watched;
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

// Bytes of written files a pass keeps in flight, counted whole: a large file
// is finished before the next begins, so its answers never wait behind a
// queue of others, and memory stays bounded.
constexpr std::uint64_t kBytesInFlight = std::uint64_t{32} << 20;

// The files of one pass whose every byte has been handed to the connection
// and whose answers are not all looked at yet, in the folder's order, and
// the lines of the files between them. Each file is finished in that order:
// its copy answered without error, the source unchanged, then removed and
// its line logged; a line waits for the files before it. Destroying the
// flight abandons what is left: no source of it is removed, nothing logged.
class Flight {
 public:
  Flight(const Transfer& tr, SftpClient& client, PassContext& ctx)
      : tr_(tr), ctx_(ctx), maxFiles_(std::max<std::size_t>(client.filesInFlight(), 1)) {}

  void line(std::string text) {
    if (queue_.empty()) {
      ctx_.log.log(text);
    } else {
      queue_.push_back({std::move(text), {}, {}, {}, {}, 0});
    }
  }

  // Takes over a file whose close has been started, then finishes files from
  // the front: those already answered, and as many more as the bounds ask.
  Status add(std::string name, std::unique_ptr<LocalFile> local, FileIdentity atOpen,
             std::unique_ptr<SftpFile> remote, std::uint64_t bytes) {
    queue_.push_back({{}, std::move(name), std::move(local), atOpen, std::move(remote), bytes});
    bytes_ += bytes;
    ++files_;
    while (!queue_.empty()) {
      Entry& e = queue_.front();
      const bool full = files_ >= maxFiles_ || bytes_ > kBytesInFlight;
      if (e.remote != nullptr && !full && !e.remote->closeAnswered()) break;
      if (Status s = finishFront()) return s;
    }
    return Status::ok();
  }

  // Finishes every file in flight; the first failure is logged and given.
  Status finishAll() {
    while (!queue_.empty()) {
      if (Status s = finishFront()) return s;
    }
    return Status::ok();
  }

  // Logs a failure of the file after those in flight, once they are
  // finished; when one of them fails, that failure is the pass's instead.
  Status fail(const char* prefix, Status s) {
    if (Status earlier = finishAll()) return earlier;
    if (!ctx_.stoppedWaiting(s)) ctx_.log.log(prefix + s.message());
    return s;
  }

 private:
  struct Entry {
    std::string line;  // set for a line, empty for a file
    std::string name;
    std::unique_ptr<LocalFile> local;
    FileIdentity atOpen;
    std::unique_ptr<SftpFile> remote;
    std::uint64_t bytes = 0;
  };

  Status finishFront() {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    if (e.remote == nullptr) {
      ctx_.log.log(e.line);
      return Status::ok();
    }
    bytes_ -= e.bytes;
    --files_;
    // The copy counts as made only once the server has it on disk (when it
    // can say so) and has accepted the close.
    const Status closed = e.remote->closeResult();
    e.remote.reset();
    if (closed) return abandonRest("Error while sending: ", closed);

    // A producer still writing keeps its file; the next pass copies it again.
    const bool same = unchanged(*e.local, e.atOpen);
    (void)e.local->close();
    e.local.reset();
    if (!same) {
      keep(ctx_, tr_, e.name, "it changed during the copy");
      return Status::ok();
    }
    if (Status s = removeFile(joinLocal(tr_.LocalDir, e.name)))
      return abandonRest("Error failed to remove local file: ", s);
    ctx_.log.log(tr_.Name + " send '" + e.name + "'");
    return Status::ok();
  }

  Status abandonRest(const char* prefix, Status s) {
    queue_.clear();
    files_ = 0;
    bytes_ = 0;
    if (!ctx_.stoppedWaiting(s)) ctx_.log.log(prefix + s.message());
    return s;
  }

  const Transfer& tr_;
  PassContext& ctx_;
  const std::size_t maxFiles_;
  std::deque<Entry> queue_;
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

Status send(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<std::string> names;
  if (Status s = listFolder(tr.LocalDir, names)) return fail(ctx, "Error while sending: ", s);

  // Several files may be in flight; a new one starts only once every byte of
  // the one before has been handed to the connection (queued in the client,
  // behind its create when the handle has not come yet), so a stop taken
  // here leaves the next file untouched.
  //
  // A file whose modification time is ahead of our clock waits for the
  // pass's second round, which looks at such files again once the settle
  // time has passed since their first look.
  Flight flight(tr, client, ctx);
  SettleTracker& looks = ctx.settleMemory.folder("send\n" + tr.TrID + "\n" + tr.LocalDir);
  looks.startPass();
  const std::chrono::milliseconds settle = ctx.options.localSettle;
  std::vector<std::string> secondRound;
  SettleClock::time_point secondLookAt{};
  const std::vector<std::string>* list = &names;
  bool second = false;  // the files of the second round are being looked at again
  std::vector<char> buf;
  for (std::size_t index = 0;; ++index) {
    if (index == list->size()) {
      if (second || secondRound.empty()) break;
      // What was moved so far is finished and logged before the wait.
      if (Status s = flight.finishAll()) return s;
      if (waitForSecondLook(ctx.stop, secondLookAt)) return Status::error(kStopping);
      list = &secondRound;
      second = true;
      index = 0;
    }
    const std::string& name = (*list)[index];
    const std::string localPath = joinLocal(tr.LocalDir, name);
    // Only regular files move. Links and special files are passed over like
    // folders, before the stop check: a link could send a file from outside
    // the folder (and lose the link), a device never ends, a FIFO blocks.
    const EntryKind kind = entryKind(localPath);
    if (kind == EntryKind::Folder) continue;
    if (kind == EntryKind::Link || kind == EntryKind::Special) {
      flight.line(keptLine(tr, name, whyNotMoved(kind)));
      continue;
    }
    if (ctx.stop.tryTake()) {
      if (Status s = flight.finishAll()) return s;
      return Status::error(kStopping);
    }

    const std::string remotePath = tr.RemoteDir + "/" + name;

    // The source is opened first, so a file we cannot read leaves an
    // existing remote file as it was. What is opened is checked again: the
    // entry may have been replaced since it was looked at.
    std::unique_ptr<LocalFile> local;
    EntryKind opened = EntryKind::RegularFile;
    if (Status s = LocalFile::openSource(localPath, local, opened)) {
      return flight.fail("Error can not open local file: ", s);
    }
    if (local == nullptr) {
      if (opened != EntryKind::Folder) flight.line(keptLine(tr, name, whyNotMoved(opened)));
      continue;
    }
    FileIdentity atOpen;
    const SettleClock::time_point lookedAt = SettleClock::now();
    if (Status s = local->identity(atOpen))
      return flight.fail("Error can not open local file: ", s);
    if (local->writers() == LocalFile::Writers::Some) {
      flight.line(keptLine(tr, name, "another program has it open for writing"));
      continue;
    }
    const Rest rest = restOf(looks, name, atOpen, lookedAt, settle);
    if (rest == Rest::Fresh && !second) {
      flight.line(keptLine(tr, name, "modified less than " + spokenSettle(settle) + " ago"));
      continue;
    }
    if (rest == Rest::Watched && !second) {
      secondRound.push_back(name);
      secondLookAt = std::max(secondLookAt, lookedAt + settle);
      continue;
    }
    if (rest != Rest::Settled) {
      flight.line(keptLine(
          tr, name,
          "it is still changing; it moves once it stays unchanged for " + spokenSettle(settle)));
      continue;
    }
    looks.forget(name);

    // The create goes out without waiting for the handle: the writes, the
    // sync and the close wait in the client and follow it, so the next
    // file's create need not wait for this one's. A refused create shows
    // when the file's answers are looked at, and fails the pass there.
    std::unique_ptr<SftpFile> remote;
    if (Status s = client.startCreateSized(remotePath, atOpen.size, remote))
      return flight.fail("Error while sending: ", s);

    if (buf.empty()) buf.resize(kCopyChunk);
    std::uint64_t sent = 0;
    ctx.reportProgress(tr.Name, name, sent, atOpen.size);
    for (;;) {
      std::size_t got = 0;
      if (Status s = readFull(*local, buf, got)) return flight.fail("Error while sending: ", s);
      if (got == 0) break;
      if (Status s = remote->write(buf.data(), got)) return flight.fail("Error while sending: ", s);
      sent += got;
      ctx.reportProgress(tr.Name, name, sent, atOpen.size);
      if (got < buf.size()) break;
    }

    remote->startClose(client.supportsFsync());
    if (Status s = flight.add(name, std::move(local), atOpen, std::move(remote), sent)) return s;
  }
  return flight.finishAll();
}

}  // namespace core
