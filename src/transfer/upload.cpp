// SPDX-License-Identifier: MIT
#include "transfer/upload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/local_files.h"
#include "run/activity_log.h"
#include "run/stop_queue.h"
#include "transfer/in_flight.h"
#include "transfer/names.h"
#include "transfer/settle.h"
#include "transfer/temporary_files.h"

namespace core {

namespace {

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

std::string refusedRename(const Status& s) {
  return "the server refused to rename the temporary file (" + s.message() +
         "); the setup's \"Write in place\" choice sends files under their own name";
}

// The files of one pass whose every byte has been handed to the connection
// and whose answers are not all looked at yet, in the folder's order, and the
// lines of the files between them (an InFlight queue). Each file is written
// under a temporary name (unless the setup writes in place) and finished in
// that order: its copy answered without error, then renamed over its own
// name, the name looked at again (it must hold what was written), the source
// checked unchanged, then removed and its line logged; a line waits for the
// files before it. A file is renamed only once every file before it was
// closed without error, so a failure leaves nothing under an own name that no
// line names. Destroying the flight, or a failure, abandons what is not
// renamed yet: its temporary file is removed while the connection lives, no
// source of it is removed, and the lines of the files kept are logged.
class Flight {
 public:
  Flight(const Transfer& tr, SftpClient& client, PassContext& ctx)
      : tr_(tr),
        client_(client),
        ctx_(ctx),
        maxFiles_(std::max<std::size_t>(client.filesInFlight(), 1)),
        queue_(ctx.log) {}
  ~Flight() { abandon(); }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  void line(std::string text) { queue_.line(std::move(text)); }

  // Takes over a file whose close has been started, then finishes files from
  // the front: those already answered, and as many more as the bounds ask.
  // `tempPath` is where it was written, empty when in place.
  Status add(std::string name, std::string tempPath, std::unique_ptr<LocalFile> local,
             FileIdentity atOpen, std::unique_ptr<SftpFile> remote, std::uint64_t bytes) {
    Entry e;
    e.name = std::move(name);
    e.tempPath = std::move(tempPath);
    e.local = std::move(local);
    e.atOpen = atOpen;
    e.remote = std::move(remote);
    e.bytes = bytes;
    queue_.push(std::move(e));
    bytes_ += bytes;
    while (!queue_.empty()) {
      startPlacing(false);
      Entry* front = queue_.front();
      const bool full = queue_.files() >= maxFiles_ || bytes_ > kBytesInFlight;
      if (front != nullptr && !full && !answered(*front)) break;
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
  // The failed file's temporary `tempPath` (its handle already let go) is
  // removed.
  Status fail(const char* prefix, Status s, const std::string& tempPath = {}) {
    if (!tempPath.empty()) (void)client_.remove(tempPath);
    if (Status earlier = finishAll()) return earlier;
    return logFailure(ctx_, prefix, std::move(s));
  }

 private:
  enum class Step {
    Closing,  // the close is in flight
    Placing,  // closed without error; the rename (if any) and the look are in flight
    Failed,   // the close failed with `failure`
  };

  struct Entry {
    std::string name;
    std::string tempPath;  // empty when written in place
    std::unique_ptr<LocalFile> local;
    FileIdentity atOpen;
    std::unique_ptr<SftpFile> remote;
    std::uint64_t bytes = 0;
    Step step = Step::Closing;
    Status failure;
    std::unique_ptr<SftpRequest> clearing;  // removal of the old file, without posix-rename
    std::unique_ptr<SftpRequest> renaming;
    std::unique_ptr<SftpRequest> look;  // the own name looked at once placed
  };

  bool answered(Entry& e) {
    if (e.step == Step::Closing) return false;
    if (e.step == Step::Failed) return true;
    return (e.clearing == nullptr || e.clearing->answered()) &&
           (e.renaming == nullptr || e.renaming->answered()) && e.look->answered();
  }

  // Reads the closes answered so far in the folder's order (with `waitFront`
  // the front's is waited for) and asks the renames and looks of the files
  // closed without error, up to the first file not answered or failed.
  void startPlacing(bool waitFront) {
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      Entry* file = queue_.at(i);
      if (file == nullptr || file->step == Step::Placing) continue;
      Entry& e = *file;
      if (e.step == Step::Failed) return;
      if (!(waitFront && i == 0) && !e.remote->closeAnswered()) return;
      // The copy counts as made only once the server has it on disk (when it
      // can say so) and has accepted the close.
      Status closed = e.remote->closeResult();
      e.remote.reset();
      if (closed) {
        e.step = Step::Failed;
        e.failure = std::move(closed);
        return;
      }
      const std::string finalPath = tr_.RemoteDir + "/" + e.name;
      if (!e.tempPath.empty()) {
        // Without posix-rename a server refuses to rename over a file: a
        // moment without the old file is safer than one with half a file.
        if (!client_.supportsPosixRename()) e.clearing = client_.startRemove(finalPath);
        e.renaming = client_.startRename(e.tempPath, finalPath);
      }
      e.look = client_.startStat(finalPath);
      e.step = Step::Placing;
    }
  }

  Status finishFront() {
    if (queue_.front() == nullptr) {
      queue_.pop();  // a line, logged
      return Status::ok();
    }
    startPlacing(true);
    if (queue_.front()->step == Step::Failed)
      return abandonRest("Error while sending: ", queue_.front()->failure);
    Entry e = queue_.take();
    bytes_ -= e.bytes;
    const char* failedAs = "";
    if (Status s = finishPlaced(e, failedAs)) return abandonRest(failedAs, s);
    return Status::ok();
  }

  // Waits for the answers of a file closed without error and finishes it:
  // its line logged, its source removed when it went whole. Gives the
  // failure that ends the pass (a lost connection, a source that cannot be
  // removed), whose line is the caller's, with its prefix in `failedAs`.
  Status finishPlaced(Entry& e, const char*& failedAs) {
    RemoteAttributes unused, named;
    if (e.clearing != nullptr) (void)e.clearing->result(unused);  // no old file is fine
    if (e.renaming != nullptr) {
      if (Status s = e.renaming->result(unused)) {
        (void)e.look->result(named);
        failedAs = "Error while sending: ";
        if (client_.connectionLost()) return s;
        (void)client_.remove(e.tempPath);
        keep(ctx_, tr_, e.name, refusedRename(s));
        return Status::ok();
      }
    }
    // What the own name holds now is what a partner gets: a partner that
    // took the file away, or anyone who wrote over it meanwhile, keeps the
    // source for a later pass.
    const Status looked = e.look->result(named);
    if (looked && client_.connectionLost()) {
      failedAs = "Error while sending: ";
      return looked;
    }
    if (looked || named.isDir || named.size != e.bytes) {
      keep(ctx_, tr_, e.name, "the server does not show it whole under its name after the copy");
      return Status::ok();
    }

    // A producer still writing keeps its file; the next pass copies it again.
    const bool same = unchanged(*e.local, e.atOpen);
    (void)e.local->close();
    e.local.reset();
    if (!same) {
      keep(ctx_, tr_, e.name, "it changed during the copy");
      return Status::ok();
    }
    if (Status s = removeFile(joinLocal(tr_.LocalDir, e.name))) {
      failedAs = "Error failed to remove local file: ";
      return s;
    }
    ctx_.log.log(tr_.Name + " send '" + e.name + "'");
    return Status::ok();
  }

  Status abandonRest(const char* prefix, Status s) {
    s = logFailure(ctx_, prefix, std::move(s));
    abandon();
    return s;
  }

  // Lets go of what is left: files already renamed are finished (they are
  // under their own names), the temporary files of the others removed, the
  // kept lines logged.
  void abandon() {
    std::vector<std::unique_ptr<SftpRequest>> removals;
    queue_.drain([&](Entry& e) {
      if (e.step == Step::Placing) {
        // Once the connection is lost, whether a rename was done cannot be
        // known: the source stays, and the next pass sends it again over
        // whatever is there.
        const char* failedAs = "";
        if (Status s = finishPlaced(e, failedAs); s && !client_.connectionLost())
          keep(ctx_, tr_, e.name, "its copy could not be confirmed: " + s.message());
      } else {
        e.remote.reset();
        if (!e.tempPath.empty()) removals.push_back(client_.startRemove(e.tempPath));
      }
    });
    for (auto& r : removals) {
      RemoteAttributes unused;
      (void)r->result(unused);
    }
    bytes_ = 0;
  }

  const Transfer& tr_;
  SftpClient& client_;
  PassContext& ctx_;
  const std::size_t maxFiles_;
  InFlight<Entry> queue_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

Status send(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<std::string> names;
  if (Status s = listFolder(tr.LocalDir, names)) return logFailure(ctx, "Error while sending: ", s);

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
  // A server may file names that differ in letter case, or (Windows) in
  // trailing dots and spaces, as one: two such files in flight together
  // would become one, and both sources would go.
  PassNames moved(/*windowsRules=*/true);
  bool remoteSwept = false;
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
    // A temporary file is a copy in progress (a download into this folder),
    // or one that a killed run left; neither is ever sent.
    if (isTemporaryName(name)) {
      std::string removed = removeStaleLocal(tr, name);
      flight.line(!removed.empty() ? std::move(removed) : keptLine(tr, name, kTemporaryFileKept));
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

    if (std::string holder; !moved.claim(name, holder)) {
      flight.line(keptLine(tr, name, PassNames::whyWaiting(holder)));
      continue;
    }

    if (!remoteSwept) {
      sweepRemoteFolder(tr, client, ctx);
      remoteSwept = true;
    }
    // The copy goes to a private name and is renamed over its own only once
    // it is whole on the server: a partner that takes new files at once
    // never sees half of it, and a failed copy leaves yesterday's file as it
    // was.
    std::string tempPath;
    if (!tr.WriteInPlace) {
      std::string tempName;
      if (Status s = temporaryNameFor(name, tempName))
        return flight.fail("Error while sending: ", s);
      tempPath = tr.RemoteDir + "/" + tempName;
    }
    const std::string& writtenPath = tempPath.empty() ? remotePath : tempPath;

    // The create goes out without waiting for the handle: the writes, the
    // sync and the close wait in the client and follow it, so the next
    // file's create need not wait for this one's. A refused create shows
    // when the file's answers are looked at, and fails the pass there.
    std::unique_ptr<SftpFile> remote;
    if (Status s = client.startCreateSized(writtenPath, atOpen.size, remote))
      return flight.fail("Error while sending: ", s);

    if (buf.empty()) buf.resize(kCopyChunk);
    std::uint64_t sent = 0;
    ctx.reportProgress(tr.Name, name, sent, atOpen.size);
    Status copied;
    for (;;) {
      std::size_t got = 0;
      if ((copied = readFull(*local, buf, got))) break;
      if (got == 0) break;
      if ((copied = remote->write(buf.data(), got))) break;
      sent += got;
      ctx.reportProgress(tr.Name, name, sent, atOpen.size);
      if (got < buf.size()) break;
    }
    if (copied) {
      remote.reset();
      return flight.fail("Error while sending: ", copied, tempPath);
    }

    remote->startClose(client.supportsFsync());
    if (Status s = flight.add(name, std::move(tempPath), std::move(local), atOpen,
                              std::move(remote), sent))
      return s;
  }
  return flight.finishAll();
}

}  // namespace core
