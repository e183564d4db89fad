// SPDX-License-Identifier: MIT
#include "transfer/download.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/durable_file.h"
#include "platform/file_names.h"
#include "platform/local_files.h"
#include "run/activity_log.h"
#include "run/stop_queue.h"
#include "transfer/disk_workers.h"
#include "transfer/in_flight.h"
#include "transfer/names.h"
#include "transfer/settle.h"
#include "transfer/temporary_files.h"

namespace core {

namespace {

// Files a download opens ahead of the one it copies at most: with the
// flight behind, enough that a 20 ms round trip is hidden behind the local
// disk flushes of the files between.
constexpr std::size_t kFilesOpenedAhead = 16;
// Largest file the listing shows that is opened ahead: about one read
// request each, so what is asked ahead stays small. A larger file costs one
// round trip more, which its copy hides.
constexpr std::uint64_t kOpenedAheadFileBytes = 256 * 1024;

// Whether `name`, joined to the local folder, names a file directly inside it.
bool landsInFolder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Why a listed name can name no file, here or on the server, or null. A
// server that lists such a name (a broken one, or one whose names are not
// paths) would take the name cut at the NUL, or as a path into a folder, for
// another file; the entry stays, with a line, and nothing is asked of it.
const char* unusableName(const std::string& name) {
  if (name.find('\0') != std::string::npos)
    return "its name holds a NUL byte, which no file name can hold";
  if (name.find('/') != std::string::npos)
    return "its name holds a '/', which no file name can hold";
  return nullptr;
}

// Why a file is never received, or empty: a temporary file of a copy in
// progress (or of a killed run), or a name this system cannot hold.
std::string notReceived(const std::string& name, bool windowsNames) {
  if (isTemporaryName(name)) return kTemporaryFileKept;
  return windowsNames ? whyWindowsRefuses(name) : std::string();
}

// What the server shows of a file, for the settle rule. Its times are
// compared with each other only, never with our clock: the server's clock
// may be anywhere.
SourceLook lookOf(const RemoteAttributes& a) {
  SourceLook look;
  look.size = a.size;
  look.hasMtime = a.hasMtime;
  look.mtimeNs = a.hasMtime ? a.mtime * 1000000000 : 0;
  return look;
}

// Whether the listing shows `e` as a plain file that would be copied, whose
// settle look may come from the listing (a link shows itself there, not
// what it leads to).
bool listedAsPlainFile(const RemoteEntry& e) {
  return !e.attrs.isDir && !e.attrs.isLink && !e.attrs.isSpecial && landsInFolder(e.name);
}

// Copies `remote` into `local`, left open and not yet synced. Gives the
// bytes copied, and tells `progressed` the bytes done when the copy starts
// and after each chunk.
template <typename Progressed>
Status copyInto(SftpFile& remote, const RemoteAttributes& atOpen, LocalFile& local,
                std::vector<char>& buf, std::uint64_t& copied, Progressed progressed) {
  copied = 0;
  progressed(copied);
  // Only the server's end of file ends the copy: a size may be missing or
  // wrong (a proc-like file says 0). Up to the size it gave, no request asks
  // past it; from there one asks on, and shows the end or what is left.
  for (;;) {
    const bool beforeSize = atOpen.hasSize && copied < atOpen.size;
    const std::size_t want =
        beforeSize
            ? static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), atOpen.size - copied))
            : buf.size();
    std::size_t got = 0;
    if (Status s = remote.read(buf.data(), want, got)) return s;
    if (got == 0) break;
    if (Status s = local.write(buf.data(), got)) return s;
    copied += got;
    progressed(copied);
  }
  return Status::ok();
}

// The files of one pass copied whole into a temporary file whose answers are
// not all looked at yet, in the folder's order, and the lines of the files
// between them (an InFlight queue). Each file's steps keep their order: the
// copy flushed to the disk and the remote file looked at again (it must hold
// what was copied), the copy renamed into place and the rename made durable,
// the remote file removed, its line logged. The flushes and renames run on
// disk workers, so the loop goes on copying meanwhile and the disk takes many
// flushes together; the files whose answers come in together are renamed
// together, with one flush of the folder. Files are placed in the folder's
// order, each as soon as its answers are in, so their removals are in flight
// together rather than one round trip after the other; lines are logged in
// the folder's order, each once its file's removal is answered. A failure
// stops the placing: nothing after the failed file is renamed or removed.
// Destroying the flight abandons what is left (abandon()): copies not in
// place are removed, no remote file is removed, and each entry is logged as
// far as it got.
class Flight {
 public:
  Flight(const Transfer& tr, SftpClient& client, PassContext& ctx, std::size_t maxFiles)
      : tr_(tr),
        client_(client),
        ctx_(ctx),
        maxFiles_(std::max<std::size_t>(maxFiles, 1)),
        queue_(ctx.log),
        disk_(std::min(ctx.options.diskWorkers, maxFiles_)) {}
  ~Flight() { abandon(); }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  void line(std::string text) { queue_.line(std::move(text)); }

  // Takes over a file copied into the temporary `local` (still open, to be
  // flushed) from the still open `remote`, then moves on as far as it can
  // without waiting, or further while the flight is full.
  Status add(const std::string& name, std::unique_ptr<SftpFile> remote,
             const RemoteAttributes& atOpen, std::uint64_t copied,
             std::unique_ptr<LocalFile> local) {
    Entry e;
    e.name = name;
    e.remotePath = tr_.RemoteDir + "/" + name;
    e.tempPath = local->path();
    e.flushed = disk_.post([file = std::move(local)] {
      // The copy counts as made only once it is on the disk.
      Status synced = file->sync();
      Status closed = file->close();
      return synced ? synced : closed;
    });
    e.remote = std::move(remote);
    e.atOpen = atOpen;
    e.copied = copied;
    e.check = client_.startStat(e.remotePath);
    queue_.push(std::move(e));
    if (Status s = advance(false)) return s;
    // A file that failed to be placed ends the pass once the files before it
    // are finished: copying more would only be thrown away.
    while (queue_.files() >= maxFiles_ || (halted_ && !queue_.empty())) {
      if (Status s = advance(true)) return s;
    }
    return Status::ok();
  }

  // Files in flight; each holds its remote handle.
  std::size_t files() const { return queue_.files(); }
  // From now on at most `maxFiles` files are in flight at once.
  void shrink(std::size_t maxFiles) { maxFiles_ = std::max<std::size_t>(maxFiles, 1); }

  // Finishes every file in flight; the first failure is logged and given.
  Status finishAll() {
    while (!queue_.empty()) {
      if (Status s = advance(true)) return s;
    }
    return Status::ok();
  }

  // Logs a failure of the file after those in flight, once they are
  // finished; when one of them fails, that failure is the pass's instead.
  Status fail(const char* prefix, Status s) {
    if (Status earlier = finishAll()) return earlier;
    return logFailure(ctx_, prefix, std::move(s));
  }

 private:
  enum class Step {
    Looking,    // the flush of the copy or the look at the remote file is in flight
    Placing,    // the copy may replace the local file; its rename is in the works
    Relooking,  // the copy is durably in place, the remote file looked at once more
    Removing,   // the remote file is as it was at the open, its removal in flight
    Kept,       // the remote file changed; its copy is dropped
    Replaced,   // the remote file changed after its copy was placed; it stays
    Failed,     // placing it failed with `failure`
  };

  struct Entry {
    std::string name;
    std::string remotePath;
    std::string tempPath;  // empty once renamed into place
    std::unique_ptr<SftpFile> remote;
    RemoteAttributes atOpen;
    std::uint64_t copied = 0;
    Step step = Step::Looking;
    std::future<Status> flushed;                     // the copy's flush, until its answer is read
    std::unique_ptr<SftpRequest> check;              // the remote file looked at again
    std::shared_future<platform::MovesDone> placed;  // the renames of its batch
    std::size_t moveIndex = 0;                       // its move in that batch
    std::unique_ptr<SftpRequest> relook;             // the last look before the removal
    bool placedInPlace = false;                      // renamed over the local name
    std::unique_ptr<SftpRequest> removal;            // in flight once the copy is in place
    Status removed;                                  // its answer, once read
    const char* failedAs = "";
    Status failure;
  };

  // Takes in the answers that are in and moves each file on as far as they
  // allow, then logs the front as far as its answers are in; with `wait`,
  // first waits for the front's next answer.
  Status advance(bool wait) {
    bool waitFront = false;
    if (wait && !queue_.empty() && queue_.front() != nullptr) {
      Entry& front = *queue_.front();
      if (front.step == Step::Looking) {
        waitFront = true;  // nothing before it is unplaced
      } else if (front.step == Step::Placing) {
        front.placed.wait();
      } else if (front.step == Step::Relooking) {
        waitFront = true;
      } else if (front.step == Step::Removing) {
        (void)removalResult(front);
      }
    }
    while (placed_ < queue_.size() && !halted_) {
      if (Entry* e = queue_.at(placed_)) {
        const bool answered = DiskWorkers::ready(e->flushed) && e->check->answered();
        if (!answered && !(waitFront && placed_ == 0)) break;
        judge(*e);
      }
      ++placed_;
    }
    place();
    startRemovals(waitFront);
    while (!queue_.empty()) {
      Entry* file = queue_.front();
      if (file == nullptr) {
        popFront();  // a line, logged
        continue;
      }
      Entry& e = *file;
      if (e.step == Step::Looking || e.step == Step::Placing || e.step == Step::Relooking) {
        break;
      } else if (e.step == Step::Kept || e.step == Step::Replaced) {
        ctx_.log.log(keptLine(tr_, e.name, keptWhy(e)));
      } else if (e.step == Step::Failed) {
        return abandonRest(e.failedAs, e.failure);
      } else {
        if (e.removal != nullptr && !e.removal->answered()) break;
        if (Status removed = removalResult(e)) return refusedRemoval(removed);
        (void)e.remote->closeResult();
        ctx_.log.log(tr_.Name + " received '" + e.name + "'");
      }
      popFront();
    }
    return Status::ok();
  }

  // Waits for the answers of `e`'s flush and look. The remote file is
  // removed only when what we copied is all it holds, on the disk: we read
  // it to the server's end of file, the copy's flush succeeded, and the file
  // under the remote name still shows what its handle showed at the open.
  // The copy may then replace the local file.
  void judge(Entry& e) {
    const Status flushed = e.flushed.get();
    if (flushed) return halt(e, "Error while receiving: ", flushed);
    RemoteAttributes named;
    if (Status s = e.check->result(named)) return halt(e, "Error while receiving: ", s);
    // Fewer bytes than the size given at the open mean the file shrank; more
    // alone do not mean it grew, as the size given may be short of the
    // content. A change shows in the attributes.
    const bool same =
        sameRemoteFile(named, e.atOpen) && (!e.atOpen.hasSize || e.copied >= e.atOpen.size);
    if (!same) {
      // A producer still writing keeps its file; a later pass copies it again.
      (void)removeFile(e.tempPath);
      e.tempPath.clear();
      e.step = Step::Kept;
      return;
    }
    e.step = Step::Placing;
  }

  // Has the copies judged fit and not yet renamed (in the folder's order)
  // renamed over their local files on a disk worker, with one folder flush
  // for all.
  void place() {
    std::vector<Entry*> placing;
    for (std::size_t i = 0; i < placed_; ++i) {
      Entry* e = queue_.at(i);
      if (e != nullptr && e->step == Step::Placing && !e->placed.valid()) placing.push_back(e);
    }
    if (placing.empty()) return;
    std::vector<platform::FileMove> moves;
    for (const Entry* e : placing) moves.push_back({e->tempPath, joinLocal(tr_.LocalDir, e->name)});
    std::shared_future<platform::MovesDone> placed =
        disk_.post([moves = std::move(moves)] { return platform::replaceFiles(moves); }).share();
    for (std::size_t i = 0; i < placing.size(); ++i) {
      placing[i]->placed = placed;
      placing[i]->moveIndex = i;
    }
  }

  // Looks once more, in the folder's order, at each remote file whose copy
  // is durably in place, up to the first whose rename is not answered (with
  // `waitFront`, the front's is waited for), and asks the removal of each
  // whose look is answered and shows the file as it was at the open, up to
  // the first whose look is not answered. The first whose rename or look
  // failed is halted there, and no file after it is removed.
  //
  // The look before the removal closes the window of the flush, the rename
  // and the folder flush, in which a partner may have put a new version
  // under the name: SFTP has no removal on condition, so the removal goes
  // out only once the look's answer is in, and what remains is the time of
  // that answer's round trip.
  void startRemovals(bool waitFront) {
    bool removalsWait = false;  // a file before has its look unanswered
    for (std::size_t i = 0; i < placed_; ++i) {
      Entry* file = queue_.at(i);
      if (file == nullptr) continue;
      Entry& e = *file;
      if (e.step == Step::Kept || e.step == Step::Replaced || e.step == Step::Removing) continue;
      const bool waitThis = waitFront && i == 0;
      if (e.step == Step::Placing) {
        if (!e.placed.valid()) return;
        if (!waitThis && !DiskWorkers::ready(e.placed)) return;
        if (Status s = placedResult(e)) return halt(e, "Error can not open local file: ", s);
        e.relook = client_.startStat(e.remotePath);
        e.step = Step::Relooking;
      }
      if (e.step != Step::Relooking) return;
      if (removalsWait || (!waitThis && !e.relook->answered())) {
        removalsWait = true;
        continue;
      }
      RemoteAttributes named;
      const Status looked = e.relook->result(named);
      e.relook.reset();
      if (looked) return halt(e, "Error while receiving: ", looked);
      if (!sameRemoteFile(named, e.atOpen)) {
        e.step = Step::Replaced;
        continue;
      }
      e.remote->startClose(false);
      e.removal = client_.startRemove(e.remotePath);
      e.step = Step::Removing;
    }
  }

  static std::string keptWhy(const Entry& e) {
    if (e.step == Step::Replaced)
      return "it changed after it was copied; the copy is in place, the new file stays";
    return "it changed during the copy";
  }

  // Waits for the renames of `e`'s batch and gives what they did for `e`:
  // ok once its copy is durably in place.
  static Status placedResult(Entry& e) {
    const platform::MovesDone& done = e.placed.get();
    if (e.moveIndex < done.renamed) {
      e.tempPath.clear();
      e.placedInPlace = true;
    }
    if (e.moveIndex < done.renamed && done.syncError)
      return Status::error(done.syncError.message());
    if (e.moveIndex == done.renamed && done.renameError)
      return Status::error(done.renameError.message());
    if (e.moveIndex > done.renamed) return Status::error("a rename before it failed");
    return Status::ok();
  }

  // The answer to the removal of `e`, waited for and read once.
  static Status removalResult(Entry& e) {
    if (e.removal != nullptr) {
      RemoteAttributes unused;
      e.removed = e.removal->result(unused);
      e.removal.reset();
    }
    return e.removed;
  }

  // The copy of `e` will not be placed, nor any after it.
  void halt(Entry& e, const char* prefix, Status s) {
    if (!e.tempPath.empty()) (void)removeFile(e.tempPath);
    e.tempPath.clear();
    e.step = Step::Failed;
    e.failedAs = prefix;
    e.failure = std::move(s);
    halted_ = true;
  }

  // The front's removal was refused: the pass ends there, and the files
  // behind it are finished as far as they got.
  Status refusedRemoval(Status s) {
    s = logFailure(ctx_, "Error failed to remove remote file: ", std::move(s));
    popFront();
    abandon();
    return s;
  }

  // Takes the front out; a line is logged.
  void popFront() {
    queue_.pop();
    --placed_;
  }

  // The front failed: the pass ends there, and the files behind it are
  // finished as far as they got.
  Status abandonRest(const char* prefix, Status s) {
    s = logFailure(ctx_, prefix, std::move(s));
    letGo(*queue_.front());
    popFront();
    abandon();
    return s;
  }

  // Drops `e`'s copy unless it is already in place. What the disk workers
  // hold of it is let go first: a system may refuse to remove an open file,
  // and a rename may still be under way.
  static void letGo(Entry& e) {
    if (e.flushed.valid()) (void)e.flushed.get();
    if (e.step == Step::Placing && e.placed.valid()) (void)placedResult(e);
    if (!e.tempPath.empty()) (void)removeFile(e.tempPath);
    e.tempPath.clear();
  }

  // Ends the flight after the error line of the file before: nothing more
  // is asked of the server, and every entry still here gets its line, in the
  // folder's order, as far as it got. A line waiting is logged; a file the
  // server removed is received (its copy was in place before its removal
  // went out); a file kept says why; a file whose copy is in place and
  // which stays on the server says so. Every other copy is dropped, and
  // its file stays on the server, untouched, with no line.
  void abandon() {
    queue_.drain([this](Entry& e) {
      const Step step = e.step;
      letGo(e);
      if (step == Step::Removing) {
        if (Status removed = removalResult(e)) {
          ctx_.log.log(keptLine(
              tr_, e.name, "its copy is in place, but its removal failed: " + removed.message()));
        } else {
          (void)e.remote->closeResult();
          ctx_.log.log(tr_.Name + " received '" + e.name + "'");
        }
      } else if (step == Step::Kept || step == Step::Replaced) {
        ctx_.log.log(keptLine(tr_, e.name, keptWhy(e)));
      } else if (step == Step::Relooking || (step == Step::Placing && e.placedInPlace)) {
        ctx_.log.log(keptLine(tr_, e.name,
                              "its copy is in place, but the pass ended before it was removed"));
      }
    });
    placed_ = 0;
  }

  const Transfer& tr_;
  SftpClient& client_;
  PassContext& ctx_;
  std::size_t maxFiles_;
  InFlight<Entry> queue_;
  std::size_t placed_ = 0;  // entries from the front judged, or lines
  bool halted_ = false;     // a file failed to be placed; none after it is
  DiskWorkers disk_;        // idle once abandon() has waited for its jobs
};

// Files opened before the pass reaches them: the open, the look at the
// file and its first bytes go out together, without waiting for the answers
// of the files before, so a run of small files does not pay their round
// trips one after the other. Only reading is asked ahead; nothing changes on
// either side until the pass reaches the file, and a file opened ahead that
// the pass does not reach (an error) is closed unread.
//
// Each entry's stop check is made when the pass reaches it, as without
// opening ahead: a stop taken there ends the pass, and the files opened
// ahead from it on are closed unread, so they stay on the server as they
// were. The walk ahead takes no signal; it only halts while one waits, and
// at a link or a file too large to open ahead.
class OpenAhead {
 public:
  OpenAhead(const Transfer& tr, SftpClient& client, StopQueue& stop,
            const std::vector<RemoteEntry>& entries, std::size_t most)
      : tr_(tr), client_(client), stop_(stop), entries_(entries), most_(most) {}

  // Files opened ahead, each holding a handle or its open in flight.
  std::size_t held() const { return ahead_.size(); }

  // Closes the files opened ahead, unread, and from now on opens at most
  // `most` ahead; the walk ahead starts again after entry `index`.
  void shrink(std::size_t most, std::size_t index) {
    ahead_.clear();
    most_ = most;
    next_ = index + 1;
  }

  // The file of entry `index`, opened now, with nothing opened ahead.
  Status openAlone(std::size_t index, std::unique_ptr<SftpFile>& out) {
    return client_.open(path(index), out);
  }

  // Whether the pass stops at entry `index`, which it has just reached.
  bool stopsAt(std::size_t index) {
    next_ = std::max(next_, index + 1);
    return stop_.tryTake();
  }

  // The file of entry `index`, opened ahead or now; then the entries after
  // it are walked and opened ahead as far as the bound allows.
  Status open(std::size_t index, std::unique_ptr<SftpFile>& out) {
    while (!ahead_.empty() && ahead_.front().index < index) ahead_.pop_front();
    Status opened;
    if (!ahead_.empty() && ahead_.front().index == index) {
      out = std::move(ahead_.front().file);
      opened = ahead_.front().opened;
      ahead_.pop_front();
    } else {
      opened = most_ == 0 ? client_.open(path(index), out) : client_.startOpen(path(index), out);
    }
    while (ahead_.size() < most_ && next_ < entries_.size() && stop_.size() == 0) {
      const std::size_t i = next_;
      // Only what the listing shows as a small plain file: a link is looked
      // at before it is opened, and an open of a FIFO would never end.
      const RemoteAttributes& a = entries_[i].attrs;
      const bool passedOver = a.isDir || a.isSpecial || !landsInFolder(entries_[i].name);
      if (!passedOver && (a.isLink || a.size > kOpenedAheadFileBytes)) break;
      ++next_;
      if (passedOver) continue;
      Ahead e;
      e.index = i;
      e.opened = a.hasSize ? client_.startOpenSized(path(i), a.size, e.file)
                           : client_.startOpen(path(i), e.file);
      ahead_.push_back(std::move(e));
    }
    return opened;
  }

 private:
  struct Ahead {
    std::size_t index = 0;
    std::unique_ptr<SftpFile> file;
    Status opened;
  };

  std::string path(std::size_t index) const { return tr_.RemoteDir + "/" + entries_[index].name; }

  const Transfer& tr_;
  SftpClient& client_;
  StopQueue& stop_;
  const std::vector<RemoteEntry>& entries_;
  std::size_t most_;
  std::deque<Ahead> ahead_;
  std::size_t next_ = 0;  // the first entry neither reached nor walked past
};

// Opens the file of entry `index` (or takes it opened ahead) and looks at
// it through its handle. A server may refuse an open past a number of
// handles it does not announce: with others held, the pass holds no more
// than it held from then on, and the file is opened again once the files
// before it are finished, with nothing else open. Any other failure, or a
// refusal then, ends the pass: its line is logged and it is given.
Status openAndLook(OpenAhead& opener, Flight& flight, std::size_t index,
                   std::unique_ptr<SftpFile>& remote, RemoteAttributes& atOpen) {
  Status opened = opener.open(index, remote);
  if (opened.isOk()) opened = remote->fstat(atOpen);
  if (opened.isOk()) return opened;
  const bool refusedOpen = remote == nullptr || remote->openRefused();
  const std::size_t held = flight.files() + opener.held();
  if (!refusedOpen || held == 0) return flight.fail("Error while receiving: ", opened);
  remote.reset();
  const std::size_t ahead = std::min(kFilesOpenedAhead, held / 4);
  opener.shrink(ahead, index);
  flight.shrink(held - ahead);
  if (Status s = flight.finishAll()) return s;
  if (Status s = opener.openAlone(index, remote)) return flight.fail("Error while receiving: ", s);
  if (Status s = remote->fstat(atOpen)) return flight.fail("Error while receiving: ", s);
  return Status::ok();
}

}  // namespace

Status receive(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<RemoteEntry> entries;
  bool more = false;
  if (Status s = client.readDirAtMost(tr.RemoteDir, kMostListed, entries, more))
    return logFailure(ctx, "Error while receiving: ", s);
  if (more) {
    ctx.log.log(tr.Name + ": more than " + std::to_string(kMostListed) +
                " entries in the remote folder; this pass looks at the first " +
                std::to_string(kMostListed) + " only");
  }

  // The listing is the first look at every file. A file moves only once a
  // look at least the settle time after an earlier one (of this listing or
  // of an earlier pass of the run) sees it unchanged. The files that still
  // need that look are left to the pass's second round, which waits until
  // it can settle them all and then takes them in the server's order; the
  // first round does not open those the listing already shows unsettled.
  const std::chrono::milliseconds settle = ctx.options.remoteSettle;
  SettleTracker& looks = ctx.settleMemory.folder("receive\n" + tr.TrID + "\n" + tr.RemoteDir);
  looks.startPass();
  const SettleClock::time_point listed = SettleClock::now();
  std::vector<std::size_t> firstRound, secondRound;  // indexes into `entries`
  SettleClock::time_point secondLookAt = listed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RemoteEntry& e = entries[i];
    if (listedAsPlainFile(e)) {
      const SettleTracker::Judgement seen = looks.look(e.name, lookOf(e.attrs), listed, settle);
      if (seen.verdict != SettleTracker::Verdict::Settled) {
        secondRound.push_back(i);
        secondLookAt = std::max(secondLookAt, seen.settlesAt);
        continue;
      }
    }
    firstRound.push_back(i);
  }

  sweepLocalFolder(tr, ctx);

  // Several files may be in flight; a new one starts only once the one
  // before is copied whole, so a stop taken here leaves the next untouched
  // (it may have been opened ahead, to be read, but nothing more).
  // The server's handles are shared: the files opened ahead take a quarter
  // of what the flight could hold.
  const std::size_t handles = std::max<std::size_t>(client.filesInFlight(), 1);
  const std::size_t aheadMost = std::min(kFilesOpenedAhead, handles / 4);
  Flight flight(tr, client, ctx, handles - aheadMost);
  std::vector<RemoteEntry> list;
  for (std::size_t i : firstRound) list.push_back(entries[i]);
  auto opener = std::make_unique<OpenAhead>(tr, client, ctx.stop, list, aheadMost);
  bool second = false;  // the files of the second round are being looked at again
  // The local folder may file names that differ in letter case (and on
  // Windows in trailing dots and spaces) as one.
  const bool windowsNames = platform::windowsFileNames();
  PassNames moved(windowsNames);
  std::vector<char> buf;
  bool localFolderSeen = false;  // checked once, at the first file to copy
  for (std::size_t index = 0;; ++index) {
    if (index == list.size()) {
      if (second || secondRound.empty()) break;
      // What was moved so far is finished and logged before the wait.
      if (Status s = flight.finishAll()) return s;
      if (waitForSecondLook(ctx.stop, secondLookAt)) return Status::error(kStopping);
      std::sort(secondRound.begin(), secondRound.end());
      opener.reset();  // it reads `list`
      list.clear();
      for (std::size_t i : secondRound) list.push_back(entries[i]);
      opener = std::make_unique<OpenAhead>(tr, client, ctx.stop, list, aheadMost);
      second = true;
      index = 0;
    }
    const RemoteEntry& entry = list[index];
    if (opener->stopsAt(index)) {
      if (Status s = flight.finishAll()) return s;
      return Status::error(kStopping);
    }
    if (entry.attrs.isDir) continue;
    if (const char* why = unusableName(entry.name)) {
      flight.line(keptLine(tr, entry.name, why));
      continue;
    }
    if (!landsInFolder(entry.name)) continue;
    if (const std::string why = notReceived(entry.name, windowsNames); !why.empty()) {
      flight.line(keptLine(tr, entry.name, why));
      continue;
    }

    const std::string remotePath = tr.RemoteDir + "/" + entry.name;

    // What a link leads to is looked at before it is opened: the server
    // would wait for ever on a FIFO's open, and a link to a folder is passed
    // over like a folder.
    RemoteAttributes target = entry.attrs;
    if (entry.attrs.isLink) {
      if (Status s = client.stat(remotePath, target)) {
        flight.line(keptLine(tr, entry.name, "it is a symbolic link that leads nowhere"));
        continue;
      }
    }
    if (target.isDir) continue;
    if (target.isSpecial) {
      flight.line(keptLine(tr, entry.name, "it is not a regular file"));
      continue;
    }

    // The source is opened first, so a file we cannot read leaves an
    // existing local file as it was; what was opened is looked at again.
    std::unique_ptr<SftpFile> remote;
    RemoteAttributes atOpen;
    const SettleClock::time_point lookedAt = SettleClock::now();
    if (Status s = openAndLook(*opener, flight, index, remote, atOpen)) return s;
    if (atOpen.isDir) continue;
    if (atOpen.isSpecial) {
      flight.line(keptLine(tr, entry.name, "it is not a regular file"));
      continue;
    }
    const SettleTracker::Judgement seen = looks.look(entry.name, lookOf(atOpen), lookedAt, settle);
    if (seen.verdict != SettleTracker::Verdict::Settled) {
      if (!second) {
        // A link, or a file that changed since the listing: it gets its
        // second look in the second round.
        secondRound.push_back(firstRound[index]);
        secondLookAt = std::max(secondLookAt, seen.settlesAt);
        continue;
      }
      flight.line(keptLine(
          tr, entry.name,
          "it is still changing; it moves once it stays unchanged for " + spokenSettle(settle)));
      continue;
    }
    looks.forget(entry.name);

    if (std::string holder; !moved.claim(entry.name, holder)) {
      flight.line(keptLine(tr, entry.name, PassNames::whyWaiting(holder)));
      continue;
    }

    if (tr.LocalDir.empty()) {
      return flight.fail("Error can not open local file: ",
                         Status::error("open " + entry.name + ": no local folder is set"));
    }
    if (!localFolderSeen) {
      if (Status s = checkFolder(tr.LocalDir))
        return flight.fail("Error can not open local file: ", s);
      localFolderSeen = true;
    }
    // The copy goes to a temporary name and replaces the local file only once
    // it is complete and on the disk: a failed copy never damages a file
    // already there, and a link under the name is replaced, not written
    // through.
    const std::string localPath = joinLocal(tr.LocalDir, entry.name);
    std::unique_ptr<LocalFile> local;
    if (Status s = LocalFile::createTemporary(localPath, local))
      return flight.fail("Error can not open local file: ", s);
    if (buf.empty()) buf.resize(kCopyChunk);
    std::uint64_t copied = 0;
    const Status copiedOk = copyInto(*remote, atOpen, *local, buf, copied, [&](std::uint64_t done) {
      ctx.reportProgress(tr.Name, entry.name, done, std::max(done, atOpen.size));
    });
    if (!copiedOk.isOk()) {
      const std::string tempPath = local->path();
      local.reset();
      (void)removeFile(tempPath);
      return flight.fail("Error while receiving: ", copiedOk);
    }
    if (Status s = flight.add(entry.name, std::move(remote), atOpen, copied, std::move(local)))
      return s;
  }
  return flight.finishAll();
}

}  // namespace core
