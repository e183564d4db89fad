// SPDX-License-Identifier: MIT
#include "ssh/pipelined_sftp_client.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "sftp/client.h"
#include "sftp/pipeline.h"
#include "sftp/protocol.h"

namespace core {

// What the client and its files know of the server's flush to disk. The
// server is told about at most once per client, by the first file that
// meets the lack.
struct FlushState {
  bool refused = false;  // the server named the extension, then refused it
  bool told = false;
  std::function<void(FlushMissing)> tell;

  void missing(FlushMissing why) {
    if (told) return;
    told = true;
    if (tell) tell(why);
  }
};

namespace {

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

Status failure(const std::string& what, const std::string& path, const sftp::Status& st) {
  if (st.sftpCode() == sftp::STOPPED_BY_CLIENT) return Status::error(kStopping);
  return Status::error(what + " " + quoted(path) + ": " + st.reason());
}

constexpr std::uint32_t kCreateFlags =
    sftp::SSH_FXF_READ | sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_TRUNC;

RemoteAttributes fromWire(const sftp::Attributes& a) {
  RemoteAttributes out;
  out.hasSize = (a.flags & sftp::SSH_FILEXFER_ATTR_SIZE) != 0;
  if (out.hasSize) out.size = a.size;
  out.hasMtime = (a.flags & sftp::SSH_FILEXFER_ATTR_ACMODTIME) != 0;
  if (out.hasMtime) out.mtime = a.mtime;
  out.hasPermissions = (a.flags & sftp::SSH_FILEXFER_ATTR_PERMISSIONS) != 0;
  if (out.hasPermissions) out.permissions = a.permissions;
  out.hasOwner = (a.flags & sftp::SSH_FILEXFER_ATTR_UIDGID) != 0;
  if (out.hasOwner) {
    out.uid = a.uid;
    out.gid = a.gid;
  }
  out.isDir = a.isDir();
  out.isLink = a.isLink();
  out.isSpecial = a.isSpecial();
  return out;
}

using SpreadOver = std::function<std::vector<sftp::Client*>(std::uint64_t)>;

// A file on one channel: one handle, read and written with many requests in
// flight. Alone it is a whole file; as a part of a SpreadFile it carries
// that file's stripes on its own channel.
class ChannelFile : public SftpFile {
 public:
  // `file` names the handle, or the OPEN still unanswered when `openPending`;
  // the file's requests then wait in the client for the handle.
  ChannelFile(sftp::Client& client, FlushState& flush, sftp::FileRef file, std::string path,
              bool readOnly)
      : client_(client),
        flush_(flush),
        readOnly_(readOnly),
        file_(file),
        openPending_(file.held()),
        path_(std::move(path)),
        reader_(client, file, kFileBytesInFlight),
        writer_(client, file, kFileBytesInFlight) {}

  // Unanswered writes are abandoned: only close() makes a file complete. The
  // handle is let go without waiting for the server's answer (when the OPEN
  // is still unanswered, the CLOSE waits in the client for its handle).
  ~ChannelFile() override {
    if (openPending_) client_.forget(file_.openId());
    if (fstatAsked_) client_.forget(fstatId_);
    if (closing_) {
      writer_.cancel();
      if (fsyncAsked_) client_.forget(fsyncId_);
      client_.forget(closeId_);
      return;
    }
    if (!open_) return;
    reader_.cancel();
    writer_.cancel();
    client_.forget(client_.postClose(file_));
    client_.poll();
  }

  // For a file opened to be read without waiting: its attributes and first
  // bytes are asked at once, so they come back with the handle.
  void askAhead(std::uint64_t sizeHint = UINT64_MAX) {
    reader_.askFirst(sizeHint);
    fstatId_ = client_.postFstat(file_);
    fstatAsked_ = true;
    client_.poll();
  }

  Status read(char* buf, std::size_t size, std::size_t& got) override {
    got = 0;
    if (!open_) return closedError();
    if (sftp::Status st = reader_.read(buf, size, got); !st.isOk())
      return orRefused(failure("read", path_, st));
    return Status::ok();
  }

  Status write(const char* buf, std::size_t size) override {
    if (!open_) return closedError();
    // Bytes held for a handle not known yet cannot move; beyond the first
    // call's they would only take memory, so a later call waits for it.
    if (openPending_ && wroteAny_) {
      if (Status refused = opened()) return refused;
    }
    wroteAny_ = true;
    if (sftp::Status st = writer_.write(buf, size); !st.isOk())
      return orRefused(failure("write", path_, st));
    return Status::ok();
  }

  // Writes `size` bytes at `offset`, where the writes before left off or
  // not: a spread file's stripe.
  Status writeAt(std::uint64_t offset, const char* buf, std::size_t size) {
    writer_.moveTo(offset);
    return write(buf, size);
  }

  Status fsync() override {
    if (!open_) return closedError();
    if (sftp::Status st = writer_.flush(); !st.isOk())
      return orRefused(failure("write", path_, st));
    if (!fsyncOffered()) return opened();
    const sftp::Status st = sftp::Client::statusOf(client_.await(client_.postFsync(file_)));
    if (Status refused = opened()) return refused;
    return fsyncOutcome(st);
  }

  bool openRefused() const override { return !openRefused_.isOk(); }

  Status fstat(RemoteAttributes& out) override {
    if (!open_) return closedError();
    if (sftp::Status st = writer_.flush(); !st.isOk())
      return orRefused(failure("write", path_, st));
    std::uint32_t id = fstatId_;
    if (fstatAsked_) {
      fstatAsked_ = false;
    } else {
      // A file opened to be read is read next: its first bytes come back
      // with its attributes.
      if (readOnly_) reader_.askFirst();
      id = client_.postFstat(file_);
    }
    const sftp::Reply r = client_.await(id);
    if (Status refused = opened()) return refused;
    if (r.type != sftp::SSH_FXP_ATTRS) return failure("stat", path_, sftp::Client::statusOf(r));
    out = fromWire(r.attrs);
    if (out.hasSize) reader_.setKnownSize(out.size);
    return Status::ok();
  }

  // Requests on one handle are carried out in the order sent, so the flush
  // to disk and the close may follow the writes before any is answered; each
  // answer is still looked at before the file counts as written.
  void startClose(bool sync) override {
    if (!open_) {
      closed_ = closedError();
      return;
    }
    open_ = false;
    closing_ = true;
    reader_.cancel();
    fsyncAsked_ = sync && fsyncOffered();
    if (fsyncAsked_) fsyncId_ = client_.postFsync(file_);
    closeId_ = client_.postClose(file_);
    client_.poll();
  }

  bool closeAnswered() override {
    if (!closing_) return true;
    return (!openPending_ || client_.answered(file_.openId())) && writer_.answered() &&
           (!fsyncAsked_ || client_.answered(fsyncId_)) && client_.answered(closeId_);
  }

  Status closeResult() override {
    if (!closing_) return closed_;
    closing_ = false;
    const Status refused = opened();
    const sftp::Status written = writer_.flush();
    Status out = written.isOk() ? Status::ok() : failure("write", path_, written);
    if (fsyncAsked_) {
      const Status synced = fsyncOutcome(sftp::Client::statusOf(client_.await(fsyncId_)));
      fsyncAsked_ = false;
      if (out.isOk()) out = synced;
    }
    const sftp::Status released = sftp::Client::statusOf(client_.await(closeId_));
    if (out.isOk() && !released.isOk()) out = failure("close", path_, released);
    // A refused open explains every failure after it.
    if (refused) out = refused;
    closed_ = out;
    return out;
  }

  Status close() override {
    if (!open_) return closedError();
    open_ = false;
    reader_.cancel();
    sftp::Status st = writer_.flush();
    Status out = st.isOk() ? Status::ok() : failure("write", path_, st);
    // The handle is closed whatever the writes gave, so the server lets go.
    const sftp::Status closed = sftp::Client::statusOf(client_.await(client_.postClose(file_)));
    if (out.isOk() && !closed.isOk()) out = failure("close", path_, closed);
    if (Status refused = opened()) out = refused;
    return out;
  }

  // The OPEN's outcome, waited for if still unanswered: ok once the handle
  // came, otherwise the refusal as open() would have given it.
  Status opened() {
    if (!openPending_) return openRefused_;
    openPending_ = false;
    const sftp::Reply r = client_.await(file_.openId());
    if (r.type == sftp::SSH_FXP_HANDLE) return openRefused_;
    sftp::Status st = sftp::Client::statusOf(r);
    if (st.isOk()) st = sftp::Status::error(sftp::SSH_FX_BAD_MESSAGE, "no handle in the answer");
    openRefused_ = failure("open", path_, st);
    return openRefused_;
  }

  bool isOpen() const { return open_; }
  std::uint64_t writeOffset() const { return writer_.offset(); }
  sftp::Client& channel() const { return client_; }
  const sftp::FileRef& handle() const { return file_; }

  // A part of a spread read: reads only the stripes from `first` on, one
  // each `stride` bytes, up to the size known (set that first). Only before
  // the first read.
  void readStripes(std::uint64_t first, std::uint64_t stride) {
    reader_.setStripes(first, kStripeBytes, stride);
  }
  // Reads the whole file again, no stripes.
  void readWhole() { reader_.setStripes(0, 0, 0); }
  void knowSize(std::uint64_t size) { reader_.setKnownSize(size); }
  // Asks the attributes now; fstat() gives their answer.
  void askAttributes() {
    fstatId_ = client_.postFstat(file_);
    fstatAsked_ = true;
  }

 private:
  Status closedError() const { return Status::error("file " + quoted(path_) + " is closed"); }

  // A request that failed because the open was refused fails with the
  // refusal.
  Status orRefused(Status failed) {
    if (Status refused = opened()) return refused;
    return failed;
  }

  bool fsyncOffered() const { return client_.hasExtension(sftp::EXT_FSYNC) && !flush_.refused; }

  // A server that names the extension yet refuses the request (OpenSSH's
  // "-P fsync" answers "permission denied") is a server without it: it
  // promises no more than its close, and is not asked again. A sync that
  // was tried and failed fails the file.
  Status fsyncOutcome(const sftp::Status& st) {
    if (st.isOk()) return Status::ok();
    if (st.sftpCode() == sftp::SSH_FX_OP_UNSUPPORTED ||
        st.sftpCode() == sftp::SSH_FX_PERMISSION_DENIED) {
      flush_.refused = true;
      flush_.missing(FlushMissing::Refused);
      return Status::ok();
    }
    return failure("fsync", path_, st);
  }

  sftp::Client& client_;
  FlushState& flush_;
  const bool readOnly_;
  const sftp::FileRef file_;
  bool openPending_;  // the OPEN's answer not looked at yet
  Status openRefused_;
  std::string path_;
  sftp::ReadPipeline reader_;
  sftp::WritePipeline writer_;
  bool open_ = true;
  bool fstatAsked_ = false;  // by askAhead() or askAttributes(), answer not taken yet
  std::uint32_t fstatId_ = 0;
  // Between startClose() and closeResult(): the flush and the close in flight.
  bool closing_ = false;
  bool fsyncAsked_ = false;
  std::uint32_t fsyncId_ = 0;
  std::uint32_t closeId_ = 0;
  Status closed_;
  bool wroteAny_ = false;
};

// A file that may be spread over the channels: its first part is its own
// handle on the first channel; a large file gets a part on each other
// channel, and its bytes go in stripes of kStripeBytes, one part's after
// the other's in turn. Until it is spread, or once a spread read is given
// up, it is its first part alone. It is open, closed and failed as a whole:
// the first failure, the first part's first, is the file's.
class SpreadFile : public SftpFile {
 public:
  // `channels` gives the channels a file to be read of a given size is
  // spread over; null for a file to be written.
  SpreadFile(sftp::Client& client, FlushState& flush, sftp::FileRef file, std::string path,
             bool readOnly, const SpreadOver* channels = nullptr)
      : flush_(flush),
        path_(path),
        first_(std::make_unique<ChannelFile>(client, flush, file, std::move(path), readOnly)),
        channels_(channels) {}

  ~SpreadFile() override {
    if (tail_ != nullptr && first_->isOpen()) tail_->cancel();
    first_.reset();
    tail_.reset();
    parts_.clear();
  }

  void askAhead(std::uint64_t sizeHint) { first_->askAhead(sizeHint); }

  // Spreads a file to be written over `channels` (the first is this file's
  // own): each other one opens it for writing once this file's create is
  // answered, so that none of them finds it missing or truncates what
  // another wrote. A refused create spreads nothing; it shows as without.
  void spreadWrites(const std::vector<sftp::Client*>& channels) {
    if (channels.size() < 2 || first_->writeOffset() > 0 || first_->opened()) return;
    for (std::size_t i = 1; i < channels.size(); ++i) {
      parts_.push_back(std::make_unique<ChannelFile>(
          *channels[i], flush_, channels[i]->startOpen(path_, sftp::SSH_FXF_WRITE), path_, false));
    }
  }

  Status read(char* buf, std::size_t size, std::size_t& got) override {
    if (parts_.empty() || !first_->isOpen()) return first_->read(buf, size, got);
    got = 0;
    // Past the size the stripes were cut to, the first part alone reads on
    // to the end: the size the server gave may have been short of the
    // content.
    if (position_ >= spreadSize_) {
      if (tail_ == nullptr) {
        tail_ = std::make_unique<sftp::ReadPipeline>(first_->channel(), first_->handle(),
                                                     kFileBytesInFlight);
        tail_->startAt(position_);
        tail_->setKnownSize(position_);  // most likely the end: asked one request at a time
      }
      if (sftp::Status st = tail_->read(buf, size, got); !st.isOk())
        return failure("read", path_, st);
      position_ += got;
      return Status::ok();
    }
    // A spread file's bytes come stripe by stripe, each from its part.
    const std::uint64_t stripeLeft = kStripeBytes - position_ % kStripeBytes;
    if (Status s = partAt(position_).read(buf, std::min<std::uint64_t>(size, stripeLeft), got))
      return s;
    position_ += got;
    return Status::ok();
  }

  Status write(const char* buf, std::size_t size) override {
    if (parts_.empty() || !first_->isOpen()) return first_->write(buf, size);
    while (size > 0) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(size, kStripeBytes - position_ % kStripeBytes));
      if (Status s = partAt(position_).writeAt(position_, buf, n)) return s;
      position_ += n;
      buf += n;
      size -= n;
    }
    return Status::ok();
  }

  Status fsync() override {
    if (Status s = first_->fsync()) return s;
    for (auto& p : parts_) {
      if (Status s = p->fsync()) return s;
    }
    return Status::ok();
  }

  bool openRefused() const override { return first_->openRefused(); }

  // A large file to be read is spread once its size is known, before its
  // first read, unless a part shows another file.
  Status fstat(RemoteAttributes& out) override {
    if (Status s = first_->fstat(out)) return s;
    if (out.hasSize && !out.isDir && !out.isSpecial) {
      spreadReads(out.size);
      if (!partsShow(out)) unspread();
    }
    return Status::ok();
  }

  void startClose(bool sync) override {
    for (auto& p : parts_) p->startClose(sync);
    first_->startClose(sync);
  }

  bool closeAnswered() override {
    for (auto& p : parts_) {
      if (!p->closeAnswered()) return false;
    }
    return first_->closeAnswered();
  }

  // A spread file is written only when every part is.
  Status closeResult() override {
    return onEveryPart([](ChannelFile& part) { return part.closeResult(); });
  }

  Status close() override {
    return onEveryPart([](ChannelFile& part) { return part.close(); });
  }

 private:
  // Runs `step` on every part, the first part first, and gives the first
  // failure.
  template <typename Step>
  Status onEveryPart(Step step) {
    Status out = step(*first_);
    for (auto& p : parts_) {
      const Status part = step(*p);
      if (out.isOk()) out = part;
    }
    return out;
  }

  // The part that carries the stripe at `offset`.
  ChannelFile& partAt(std::uint64_t offset) {
    const std::size_t k = static_cast<std::size_t>((offset / kStripeBytes) % (parts_.size() + 1));
    return k == 0 ? *first_ : *parts_[k - 1];
  }

  // Spreads a large file to be read over the channels, each reading its
  // stripes up to `size`, once its size is known and before its first read.
  void spreadReads(std::uint64_t size) {
    if (!parts_.empty() || spreadAsked_ || size < kSpreadFileBytes || channels_ == nullptr) return;
    spreadAsked_ = true;
    const std::vector<sftp::Client*> channels = (*channels_)(size);
    if (channels.size() < 2) return;
    const std::uint64_t stride = kStripeBytes * channels.size();
    spreadSize_ = size;
    first_->readStripes(0, stride);
    for (std::size_t i = 1; i < channels.size(); ++i) {
      auto part = std::make_unique<ChannelFile>(
          *channels[i], flush_, channels[i]->startOpen(path_, sftp::SSH_FXF_READ), path_, true);
      part->knowSize(size);
      part->readStripes(kStripeBytes * i, stride);
      part->askAttributes();
      parts_.push_back(std::move(part));
    }
  }

  // Whether every part of a spread read shows the file the first part shows
  // (`first`): the parts open the name later, and a name replaced
  // meanwhile would mix two files in one copy.
  bool partsShow(const RemoteAttributes& first) {
    for (auto& p : parts_) {
      RemoteAttributes a;
      if (p->fstat(a) || !sameRemoteFile(a, first)) return false;
    }
    return true;
  }

  // Leaves the whole read to the first part.
  void unspread() {
    parts_.clear();
    first_->readWhole();
  }

  FlushState& flush_;
  const std::string path_;
  std::unique_ptr<ChannelFile> first_;
  // The parts on the other channels; the bytes read or written so far, whose
  // stripe says the part.
  std::vector<std::unique_ptr<ChannelFile>> parts_;
  std::uint64_t position_ = 0;
  bool spreadAsked_ = false;
  std::uint64_t spreadSize_ = 0;              // the size a spread read's stripes end at
  std::unique_ptr<sftp::ReadPipeline> tail_;  // a spread read past spreadSize_
  const SpreadOver* channels_;
};

// A STAT or REMOVE in flight; its answer is read once, by result().
class PipelinedRequest : public SftpRequest {
 public:
  PipelinedRequest(sftp::Client& client, std::uint32_t id, const char* what, std::string path)
      : client_(client), id_(id), what_(what), path_(std::move(path)) {
    client_.poll();
  }
  ~PipelinedRequest() override {
    if (!taken_) client_.forget(id_);
  }
  PipelinedRequest(const PipelinedRequest&) = delete;
  PipelinedRequest& operator=(const PipelinedRequest&) = delete;

  bool answered() override {
    if (taken_) return true;
    client_.poll();
    return client_.answered(id_);
  }

  Status result(RemoteAttributes& attrs) override {
    if (taken_) return Status::error(std::string(what_) + " " + quoted(path_) + ": asked twice");
    taken_ = true;
    const sftp::Reply r = client_.await(id_);
    if (r.type == sftp::SSH_FXP_ATTRS) {
      attrs = fromWire(r.attrs);
      return Status::ok();
    }
    if (sftp::Status st = sftp::Client::statusOf(r); !st.isOk()) return failure(what_, path_, st);
    return Status::ok();
  }

 private:
  sftp::Client& client_;
  std::uint32_t id_;
  const char* what_;
  std::string path_;
  bool taken_ = false;
};

}  // namespace

PipelinedSftpClient::PipelinedSftpClient(std::unique_ptr<sftp::Client> client,
                                         ChannelOpener moreChannels,
                                         std::chrono::microseconds spreadFrom)
    : client_(std::move(client)),
      flush_(std::make_unique<FlushState>()),
      opener_(std::move(moreChannels)),
      spreadFrom_(spreadFrom),
      spreadOver_([this](std::uint64_t size) { return channelsFor(size); }) {
  group_.push_back(client_.get());
  client_->shareWaitWith(&group_);
}

std::vector<sftp::Client*> PipelinedSftpClient::channelsFor(std::uint64_t size) {
  if (size < kSpreadFileBytes || client_->roundTrip() < spreadFrom_) return {client_.get()};
  openMoreChannels();
  return healthyChannels();
}

void PipelinedSftpClient::openMoreChannels() {
  while (opener_ && group_.size() < kChannels) {
    std::unique_ptr<sftp::Client> more;
    const auto meanwhile = [this] {
      for (sftp::Client* c : group_) c->poll();
    };
    if (!opener_(meanwhile, more)) break;
    group_.push_back(more.get());
    more->shareWaitWith(&group_);
    if (!more->start().isOk()) {
      group_.pop_back();
      break;
    }
    more_.push_back(std::move(more));
  }
  // A server that refused one channel is asked for no more.
  if (group_.size() < kChannels) opener_ = nullptr;
}

std::vector<sftp::Client*> PipelinedSftpClient::healthyChannels() const {
  // A channel lost since it was opened is left out.
  std::vector<sftp::Client*> out{client_.get()};
  for (const auto& c : more_) {
    if (c->failure().isOk()) out.push_back(c.get());
  }
  return out;
}

sftp::Client& PipelinedSftpClient::channelForSmallFile() {
  if (!supportsFsync()) return *client_;
  const std::size_t n = ++smallFlushedFiles_;
  if (n < kFlushedFilesBeforeTurns) return *client_;
  if (n == kFlushedFilesBeforeTurns) openMoreChannels();
  const std::vector<sftp::Client*> channels = healthyChannels();
  return *channels[n % channels.size()];
}

PipelinedSftpClient::~PipelinedSftpClient() = default;

bool PipelinedSftpClient::supportsFsync() const {
  return client_->hasExtension(sftp::EXT_FSYNC) && !flush_->refused;
}

void PipelinedSftpClient::onFlushMissing(std::function<void(FlushMissing)> tell) {
  flush_->tell = std::move(tell);
}

void PipelinedSftpClient::creatingForWrite() {
  if (!client_->hasExtension(sftp::EXT_FSYNC)) flush_->missing(FlushMissing::NotOffered);
}

std::size_t PipelinedSftpClient::filesInFlight() const {
  const std::uint64_t handles = client_->maxOpenHandles();
  if (handles == 0) return kFilesInFlight;
  // Each file in flight holds a handle, the one being written included; one
  // stays free for anything else the pass asks.
  if (handles <= 2) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(handles - 1, kFilesInFlight));
}

sftp::Client& PipelinedSftpClient::channelOf(const std::string& path, bool forget) {
  const auto it = createdOn_.find(path);
  if (it == createdOn_.end()) return *client_;
  sftp::Client& channel = *it->second;
  if (forget) createdOn_.erase(it);
  return channel;
}

std::unique_ptr<SftpRequest> PipelinedSftpClient::startStat(const std::string& path) {
  sftp::Client& c = channelOf(path, true);
  return std::make_unique<PipelinedRequest>(c, c.postStat(path), "stat", path);
}

std::unique_ptr<SftpRequest> PipelinedSftpClient::startRemove(const std::string& path) {
  sftp::Client& c = channelOf(path, true);
  return std::make_unique<PipelinedRequest>(c, c.postRemove(path), "remove", path);
}

std::unique_ptr<SftpRequest> PipelinedSftpClient::startRename(const std::string& from,
                                                              const std::string& to) {
  sftp::Client& c = channelOf(from, true);
  if (&c != client_.get()) createdOn_[to] = &c;
  return std::make_unique<PipelinedRequest>(c, c.postRename(from, to), "rename", from);
}

bool PipelinedSftpClient::connectionLost() const {
  return !client_->failure().isOk();
}

bool PipelinedSftpClient::supportsPosixRename() const {
  return client_->hasExtension(sftp::EXT_POSIX_RENAME);
}

Status PipelinedSftpClient::readDir(const std::string& path, std::vector<RemoteEntry>& out) {
  bool more = false;
  return readDirAtMost(path, SIZE_MAX, out, more);
}

Status PipelinedSftpClient::readDirAtMost(const std::string& path, std::size_t most,
                                          std::vector<RemoteEntry>& out, bool& more) {
  out.clear();
  more = false;
  std::vector<sftp::NameEntry> names;
  // "." and ".." come among the entries and do not count.
  const std::size_t asked = most > SIZE_MAX - 2 ? SIZE_MAX : most + 2;
  if (sftp::Status st = client_->readDir(path, asked, names, more); !st.isOk())
    return failure("read folder", path, st);
  for (sftp::NameEntry& e : names) {
    if (e.name == "." || e.name == "..") continue;
    if (out.size() == most) {
      more = true;
      break;
    }
    out.push_back({std::move(e.name), fromWire(e.attrs)});
  }
  return Status::ok();
}

Status PipelinedSftpClient::openFile(const std::string& path, std::uint32_t pflags,
                                     std::unique_ptr<SftpFile>& out) {
  out.reset();
  std::string handle;
  if (sftp::Status st = client_->open(path, pflags, handle); !st.isOk())
    return failure("open", path, st);
  sftp::FileRef file(std::move(handle));
  if ((pflags & sftp::SSH_FXF_WRITE) == 0) {
    out = std::make_unique<SpreadFile>(*client_, *flush_, file, path, true, &spreadOver_);
    return Status::ok();
  }
  creatingForWrite();
  out = std::make_unique<ChannelFile>(*client_, *flush_, file, path, false);
  return Status::ok();
}

Status PipelinedSftpClient::create(const std::string& path, std::unique_ptr<SftpFile>& out) {
  return openFile(path, kCreateFlags, out);
}

Status PipelinedSftpClient::open(const std::string& path, std::unique_ptr<SftpFile>& out) {
  return openFile(path, sftp::SSH_FXF_READ, out);
}

Status PipelinedSftpClient::startCreate(const std::string& path, std::unique_ptr<SftpFile>& out) {
  creatingForWrite();
  out = std::make_unique<ChannelFile>(*client_, *flush_, client_->startOpen(path, kCreateFlags),
                                      path, false);
  return Status::ok();
}

Status PipelinedSftpClient::startCreateSized(const std::string& path, std::uint64_t size,
                                             std::unique_ptr<SftpFile>& out) {
  creatingForWrite();
  if (size < kSpreadFileBytes) {
    sftp::Client& channel = channelForSmallFile();
    if (&channel != client_.get()) createdOn_[path] = &channel;
    out = std::make_unique<ChannelFile>(channel, *flush_, channel.startOpen(path, kCreateFlags),
                                        path, false);
    return Status::ok();
  }
  auto file = std::make_unique<SpreadFile>(*client_, *flush_,
                                           client_->startOpen(path, kCreateFlags), path, false);
  file->spreadWrites(channelsFor(size));
  out = std::move(file);
  return Status::ok();
}

Status PipelinedSftpClient::startOpen(const std::string& path, std::unique_ptr<SftpFile>& out) {
  return startOpenSized(path, UINT64_MAX, out);
}

Status PipelinedSftpClient::startOpenSized(const std::string& path, std::uint64_t size,
                                           std::unique_ptr<SftpFile>& out) {
  auto file = std::make_unique<SpreadFile>(
      *client_, *flush_, client_->startOpen(path, sftp::SSH_FXF_READ), path, true, &spreadOver_);
  file->askAhead(size);
  out = std::move(file);
  return Status::ok();
}

Status PipelinedSftpClient::stat(const std::string& path, RemoteAttributes& out) {
  sftp::Attributes a;
  if (sftp::Status st = client_->stat(path, a); !st.isOk()) return failure("stat", path, st);
  out = fromWire(a);
  return Status::ok();
}

Status PipelinedSftpClient::remove(const std::string& path) {
  if (sftp::Status st = client_->remove(path); !st.isOk()) return failure("remove", path, st);
  return Status::ok();
}

Status PipelinedSftpClient::rename(const std::string& from, const std::string& to) {
  if (sftp::Status st = client_->rename(from, to); !st.isOk()) return failure("rename", from, st);
  return Status::ok();
}

}  // namespace core
