// SPDX-License-Identifier: MIT
#include "sftp/client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace sftp {

namespace {

// Bytes asked of the transport per receive call.
constexpr std::size_t kReceiveBlock = 256 * 1024;
// Room a WRITE request needs besides its data: length, type, id, handle
// (at most 256 bytes), offset, data length.
constexpr std::size_t kWriteOverhead = 4 + 1 + 4 + (4 + 256) + 8 + 4;
// The packet size every server must take when it names no limit.
constexpr std::size_t kMinServerPacket = 34000;

std::size_t capped(std::uint64_t limit, std::size_t fallback) {
  if (limit == 0) return fallback;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxRequestLength));
}

}  // namespace

Client::Client(std::unique_ptr<Transport> transport, std::chrono::seconds idleLimit)
    : transport_(std::move(transport)), idleLimit_(idleLimit) {}

Status Client::start() {
  {
    PacketWriter w(out_, SSH_FXP_INIT);
    w.u32(SFTP_VERSION);
    w.finish();
  }
  const auto since = [start = std::chrono::steady_clock::now()] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  while (!versionSeen_ && !failed()) drive();
  if (failed()) return failure_;
  roundTrip_ = since();
  if (version_.version < SFTP_VERSION) {
    fail(Status::error(SSH_FX_BAD_MESSAGE, "the server speaks SFTP version " +
                                               std::to_string(version_.version) + ", not " +
                                               std::to_string(SFTP_VERSION)));
    return failure_;
  }
  if (hasExtension(EXT_LIMITS)) {
    // The server's own start is behind the INIT's time; this one is the
    // plain round trip.
    const auto asked = std::chrono::steady_clock::now();
    const Reply r = await(extended(EXT_LIMITS, {}));
    if (r.fromClient) return statusOf(r);
    roundTrip_ = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - asked);
    // A server that offers the limits but cannot tell them is taken as one
    // that names none.
    if (r.type == SSH_FXP_EXTENDED_REPLY) (void)parseLimits(r.data, limits_);
  }
  const std::size_t packet = limits_.maxPacketLength == 0
                                 ? kMinServerPacket
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                       limits_.maxPacketLength, kMaxReplyPacket));
  readLength_ = capped(limits_.maxReadLength, kDefaultRequestLength);
  writeLength_ = capped(limits_.maxWriteLength, kDefaultRequestLength);
  if (packet > kWriteOverhead) writeLength_ = std::min(writeLength_, packet - kWriteOverhead);
  // A server that names absurd limits still gets requests that can move data.
  readLength_ = std::max<std::size_t>(readLength_, 1024);
  writeLength_ = std::max<std::size_t>(writeLength_, 1024);
  return Status::ok();
}

bool Client::hasExtension(std::string_view name) const {
  return std::any_of(version_.extensions.begin(), version_.extensions.end(),
                     [&](const auto& e) { return e.first == name; });
}

// --- Requests ---------------------------------------------------------------

std::uint32_t Client::newRequest() {
  // An id still naming an opening file is not reused either: its held
  // requests are found by it.
  while (pending_.count(nextId_) != 0 || openings_.count(nextId_) != 0 || nextId_ == 0) ++nextId_;
  const std::uint32_t id = nextId_++;
  Pending& p = pending_[id];
  if (failed()) answerLocally(id, p);
  return id;
}

std::uint32_t Client::pathRequest(std::uint8_t type, std::string_view path) {
  const std::uint32_t id = newRequest();
  if (failed()) return id;
  PacketWriter w(out_, type);
  w.u32(id).string(path).finish();
  return id;
}

template <typename Build>
std::uint32_t Client::fileRequest(const FileRef& file, bool closes, Build build) {
  const std::uint32_t id = newRequest();
  if (failed()) return id;
  if (!file.held()) {
    (void)build(out_, id, std::string_view(file.handle()));
    return id;
  }
  auto it = openings_.find(file.openId());
  if (it == openings_.end()) {
    answerWith(id, Status::error(SSH_FX_BAD_MESSAGE, "no such open file"));
    return id;
  }
  Opening& o = it->second;
  if (closes) o.closed = true;
  if (o.answered && !o.refusal.isOk()) {
    answerWith(id, o.refusal);
    if (o.closed && o.released) openings_.erase(it);
    return id;
  }
  if (o.released) {
    (void)build(out_, id, std::string_view(o.handle));
    if (o.closed) openings_.erase(it);
    return id;
  }
  HeldRequest h;
  h.id = id;
  h.handleAt = build(h.packet, id, std::string_view());
  o.held.push_back(std::move(h));
  return id;
}

std::uint32_t Client::extended(std::string_view name,
                               std::initializer_list<std::string_view> args) {
  const std::uint32_t id = newRequest();
  if (failed()) return id;
  PacketWriter w(out_, SSH_FXP_EXTENDED);
  w.u32(id).string(name);
  for (std::string_view a : args) w.string(a);
  w.finish();
  return id;
}

std::uint32_t Client::postOpen(std::string_view path, std::uint32_t pflags) {
  const std::uint32_t id = newRequest();
  if (failed()) return id;
  PacketWriter w(out_, SSH_FXP_OPEN);
  // Permissions for a file the open creates: rw-r--r--, less the server's
  // umask.
  w.u32(id).string(path).u32(pflags).u32(SSH_FILEXFER_ATTR_PERMISSIONS).u32(0644).finish();
  return id;
}

FileRef Client::startOpen(std::string_view path, std::uint32_t pflags) {
  const std::uint32_t id = postOpen(path, pflags);
  if (!failed()) {
    openings_[id];
    unreleased_.push_back(id);
  }
  return FileRef::ofOpen(id);
}

namespace {

// Builders for fileRequest: each writes one request naming `handle` and
// gives where the handle's string begins.
std::size_t handleOnly(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t id,
                       std::string_view handle) {
  PacketWriter w(out, type);
  w.u32(id);
  const std::size_t at = out.size();
  w.string(handle).finish();
  return at;
}

}  // namespace

std::uint32_t Client::postClose(const FileRef& file) {
  return fileRequest(file, true,
                     [](std::vector<std::uint8_t>& out, std::uint32_t id, std::string_view handle) {
                       return handleOnly(out, SSH_FXP_CLOSE, id, handle);
                     });
}

std::uint32_t Client::postRead(const FileRef& file, std::uint64_t offset, std::uint32_t length) {
  return fileRequest(
      file, false, [&](std::vector<std::uint8_t>& out, std::uint32_t id, std::string_view handle) {
        PacketWriter w(out, SSH_FXP_READ);
        w.u32(id);
        const std::size_t at = out.size();
        w.string(handle).u64(offset).u32(length).finish();
        return at;
      });
}

std::uint32_t Client::postWrite(const FileRef& file, std::uint64_t offset, const char* data,
                                std::size_t size) {
  return fileRequest(
      file, false, [&](std::vector<std::uint8_t>& out, std::uint32_t id, std::string_view handle) {
        PacketWriter w(out, SSH_FXP_WRITE);
        w.u32(id);
        const std::size_t at = out.size();
        w.string(handle).u64(offset).bytes(reinterpret_cast<const std::uint8_t*>(data), size);
        w.finish();
        return at;
      });
}

std::uint32_t Client::postFstat(const FileRef& file) {
  return fileRequest(file, false,
                     [](std::vector<std::uint8_t>& out, std::uint32_t id, std::string_view handle) {
                       return handleOnly(out, SSH_FXP_FSTAT, id, handle);
                     });
}

std::uint32_t Client::postStat(std::string_view path) {
  return pathRequest(SSH_FXP_STAT, path);
}
std::uint32_t Client::postLstat(std::string_view path) {
  return pathRequest(SSH_FXP_LSTAT, path);
}
std::uint32_t Client::postOpendir(std::string_view path) {
  return pathRequest(SSH_FXP_OPENDIR, path);
}
std::uint32_t Client::postReaddir(std::string_view handle) {
  return pathRequest(SSH_FXP_READDIR, handle);
}
std::uint32_t Client::postRemove(std::string_view path) {
  return pathRequest(SSH_FXP_REMOVE, path);
}

std::uint32_t Client::postRename(std::string_view from, std::string_view to) {
  if (hasExtension(EXT_POSIX_RENAME)) return extended(EXT_POSIX_RENAME, {from, to});
  const std::uint32_t id = newRequest();
  if (failed()) return id;
  PacketWriter w(out_, SSH_FXP_RENAME);
  w.u32(id).string(from).string(to).finish();
  return id;
}

std::uint32_t Client::postFsync(const FileRef& file) {
  return fileRequest(file, false,
                     [](std::vector<std::uint8_t>& out, std::uint32_t id, std::string_view handle) {
                       PacketWriter w(out, SSH_FXP_EXTENDED);
                       w.u32(id).string(EXT_FSYNC);
                       const std::size_t at = out.size();
                       w.string(handle).finish();
                       return at;
                     });
}

std::size_t Client::held() const {
  std::size_t n = 0;
  for (const auto& [id, o] : openings_) n += o.held.size();
  return n;
}

// The answer to an OPEN through startOpen(). A refusal answers the held
// requests at once; a handle lets them go once every OPEN started before
// is answered too.
void Client::opened(std::uint32_t openId, const Reply& r) {
  auto it = openings_.find(openId);
  if (it == openings_.end()) return;
  Opening& o = it->second;
  o.answered = true;
  if (r.type == SSH_FXP_HANDLE) {
    o.handle = r.handle;
  } else {
    o.refusal = statusOf(r);
    if (o.refusal.isOk())
      o.refusal = Status::error(SSH_FX_BAD_MESSAGE, "the server answered an open without a handle");
    std::vector<HeldRequest> held = std::move(o.held);
    o.held.clear();
    for (const HeldRequest& h : held) answerWith(h.id, o.refusal);
  }
  releaseInOrder();
}

void Client::releaseInOrder() {
  while (!unreleased_.empty()) {
    auto it = openings_.find(unreleased_.front());
    if (it != openings_.end()) {
      Opening& o = it->second;
      if (!o.answered) return;
      // Each packet as built, less its empty handle string (4 bytes of
      // length), with the handle in its place and the length in front fixed.
      for (const HeldRequest& h : o.held) {
        const std::size_t start = out_.size();
        const auto at = static_cast<std::ptrdiff_t>(h.handleAt);
        out_.insert(out_.end(), h.packet.begin(), h.packet.begin() + at);
        PacketWriter::appendString(out_, o.handle);
        out_.insert(out_.end(), h.packet.begin() + at + 4, h.packet.end());
        PacketWriter::fixLength(out_, start);
      }
      o.held.clear();
      o.released = true;
      if (o.closed) openings_.erase(it);
    }
    unreleased_.pop_front();
  }
}

void Client::answerWith(std::uint32_t id, const Status& st) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.forgotten) {
    pending_.erase(it);
    return;
  }
  Pending& p = it->second;
  p.reply = Reply{};
  p.reply.type = SSH_FXP_STATUS;
  p.reply.id = id;
  p.reply.statusCode = st.sftpCode();
  p.reply.statusMessage = st.reason();
  p.reply.fromClient = true;
  p.answered = true;
}

// --- Replies ----------------------------------------------------------------

bool Client::answered(std::uint32_t id) const {
  auto it = pending_.find(id);
  return it != pending_.end() && it->second.answered;
}

Reply Client::await(std::uint32_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    Reply r;
    r.type = SSH_FXP_STATUS;
    r.id = id;
    r.statusCode = SSH_FX_BAD_MESSAGE;
    r.statusMessage = "no such request";
    r.fromClient = true;
    return r;
  }
  while (!it->second.answered) {
    drive();
    it = pending_.find(id);
  }
  Reply r = std::move(it->second.reply);
  pending_.erase(it);
  return r;
}

void Client::forget(std::uint32_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.answered) {
    pending_.erase(it);
  } else {
    it->second.forgotten = true;
  }
}

void Client::poll() {
  if (!failed()) step();
}

Status Client::statusOf(const Reply& r) {
  if (r.type != SSH_FXP_STATUS)
    return Status::error(SSH_FX_BAD_MESSAGE, "the server sent an unexpected reply (type " +
                                                 std::to_string(r.type) + ")");
  if (r.statusCode == SSH_FX_OK) return Status::ok();
  if (r.fromClient) return Status::error(r.statusCode, r.statusMessage);
  // Only the client stops itself; from a server the code means nothing.
  if (r.statusCode == STOPPED_BY_CLIENT)
    return Status::error(SSH_FX_FAILURE, "SFTP status " + std::to_string(r.statusCode));
  const char* text = statusText(r.statusCode);
  if (text != nullptr) return Status::error(r.statusCode, text);
  std::string why = "SFTP status " + std::to_string(r.statusCode);
  if (!r.statusMessage.empty()) why += " (" + r.statusMessage + ")";
  return Status::error(r.statusCode, why);
}

// --- The loop ---------------------------------------------------------------

bool Client::stepAll() {
  bool moved = step();
  if (group_ == nullptr) return moved;
  for (Client* other : *group_) {
    if (other != this && !other->failed()) moved = other->step() || moved;
  }
  if (moved) return true;
  // A step that read the socket may have taken in what came for a client
  // stepped before it; the socket shows nothing of that any more.
  for (Client* c : *group_) {
    if (!c->failed() && c->transport_->buffered()) return true;
  }
  return false;
}

void Client::drive() {
  if (failed()) return;
  if (stepAll() || failed()) return;
  using std::chrono::milliseconds;
  const milliseconds idle = idleLimit_;
  // The connection's silence (nothing at all came, keepalive answers
  // included) and the SFTP stream's (no request or answer moved). A wait
  // that ran out counts whole even when the transport gave up sooner.
  milliseconds heardNothing{0};
  milliseconds movedNothing{0};
  for (;;) {
    milliseconds slice = idle - heardNothing;
    if (stopAsked_) slice = std::min(slice, kStopLookInterval);
    const auto began = std::chrono::steady_clock::now();
    const bool woke = transport_->wait(slice);
    milliseconds took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    if (!woke) took = std::max(took, slice);
    movedNothing += took;
    heardNothing = woke ? milliseconds::zero() : heardNothing + took;
    if (stepAll() || failed()) return;
    if (movedNothing >= kStopGrace && stopAsked()) {
      failGroup(Status::error(STOPPED_BY_CLIENT, "stopped while waiting for the server"));
      return;
    }
    if (heardNothing >= idle) {
      // Nothing came for the whole limit, not even an answer to a
      // keepalive: the connection itself is silent, and a client of the
      // group must not wait the whole limit again for its own answers.
      failGroup(Status::error(
          SSH_FX_CONNECTION_LOST,
          "no progress from the server for " + std::to_string(idleLimit_.count()) + " seconds"));
      return;
    }
  }
}

void Client::failGroup(const Status& why) {
  fail(why);
  if (group_ == nullptr) return;
  for (Client* other : *group_) other->fail(why);
}

bool Client::sendOut() {
  bool moved = false;
  while (outStart_ < out_.size()) {
    std::size_t n = 0;
    const Transport::Io io = transport_->send(out_.data() + outStart_, out_.size() - outStart_, n);
    if (io == Transport::Io::Closed) {
      fail(Status::error(SSH_FX_CONNECTION_LOST, transport_->closedReason()));
      return true;
    }
    if (io == Transport::Io::Again) break;
    outStart_ += n;
    moved = true;
  }
  // Sent bytes leave the front once they are the larger part, so moving the
  // rest down costs little per byte.
  if (outStart_ == out_.size()) {
    out_.clear();
    outStart_ = 0;
  } else if (outStart_ > out_.size() / 2) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outStart_));
    outStart_ = 0;
  }
  return moved;
}

bool Client::step() {
  bool moved = sendOut();
  if (failed()) return true;
  const std::size_t queued = out_.size() - outStart_;
  for (;;) {
    // One landing buffer, made once: growing in_ by a cleared block per call
    // cost more than the bytes that came.
    if (inRoom_.size() < kReceiveBlock) inRoom_.resize(kReceiveBlock);
    std::size_t n = 0;
    const Transport::Io io = transport_->receive(inRoom_.data(), kReceiveBlock, n);
    in_.insert(in_.end(), inRoom_.data(), inRoom_.data() + n);
    if (io == Transport::Io::Closed) {
      parseIncoming();  // what came before the end still counts
      fail(Status::error(SSH_FX_CONNECTION_LOST, transport_->closedReason()));
      return true;
    }
    if (io == Transport::Io::Again) break;
    moved = true;
    parseIncoming();
    if (failed()) return true;
  }
  // Requests released by what came (held for a handle that arrived) go out
  // now rather than at the next call.
  if (out_.size() - outStart_ > queued) moved = sendOut() || moved;
  return moved;
}

void Client::parseIncoming() {
  while (!failed() && in_.size() - inStart_ >= 4) {
    const std::uint8_t* p = in_.data() + inStart_;
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                            (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (len == 0 || len > kMaxReplyPacket) {
      fail(Status::error(SSH_FX_BAD_MESSAGE,
                         "the server sent a packet of " + std::to_string(len) + " bytes"));
      return;
    }
    if (in_.size() - inStart_ - 4 < len) break;
    deliver(p + 4, len);
    inStart_ += 4 + len;
  }
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  } else if (inStart_ > in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inStart_));
    inStart_ = 0;
  }
}

void Client::deliver(const std::uint8_t* body, std::size_t size) {
  std::string why;
  if (!versionSeen_) {
    if (!parseVersion(body, size, version_, why)) {
      fail(Status::error(SSH_FX_BAD_MESSAGE, "the server sent " + why));
      return;
    }
    versionSeen_ = true;
    return;
  }
  Reply r;
  if (!parseReply(body, size, r, why)) {
    fail(Status::error(SSH_FX_BAD_MESSAGE, "the server sent " + why));
    return;
  }
  auto it = pending_.find(r.id);
  if (it == pending_.end() || it->second.answered) {
    // A reply to nothing we asked, or a second one: the server and we no
    // longer agree on what is in flight, so no later reply can be trusted.
    fail(Status::error(SSH_FX_BAD_MESSAGE,
                       "the server answered request " + std::to_string(r.id) + ", never asked"));
    return;
  }
  if (!openings_.empty()) opened(r.id, r);
  if (it->second.forgotten) {
    pending_.erase(it);
    return;
  }
  it->second.reply = std::move(r);
  it->second.answered = true;
}

void Client::answerLocally(std::uint32_t id, Pending& p) {
  p.reply = Reply{};
  p.reply.type = SSH_FXP_STATUS;
  p.reply.id = id;
  p.reply.statusCode = failure_.sftpCode();
  p.reply.statusMessage = failure_.reason();
  p.reply.fromClient = true;
  p.answered = true;
}

void Client::fail(Status why) {
  if (failed()) return;
  failure_ = std::move(why);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.forgotten) {
      it = pending_.erase(it);
      continue;
    }
    if (!it->second.answered) answerLocally(it->first, it->second);
    ++it;
  }
  out_.clear();
  outStart_ = 0;
  // Held requests are pending ones, answered above.
  openings_.clear();
  unreleased_.clear();
}

// --- Plain calls ------------------------------------------------------------

Status Client::open(std::string_view path, std::uint32_t pflags, std::string& handle) {
  handle.clear();
  Reply r = await(postOpen(path, pflags));
  if (r.type != SSH_FXP_HANDLE) return statusOf(r);
  handle = std::move(r.handle);
  return Status::ok();
}

Status Client::close(std::string_view handle) {
  return statusOf(await(postClose(FileRef(std::string(handle)))));
}

Status Client::attrsOf(std::uint32_t id, Attributes& out) {
  const Reply r = await(id);
  if (r.type != SSH_FXP_ATTRS) return statusOf(r);
  out = r.attrs;
  return Status::ok();
}

Status Client::stat(std::string_view path, Attributes& out) {
  return attrsOf(postStat(path), out);
}
Status Client::lstat(std::string_view path, Attributes& out) {
  return attrsOf(postLstat(path), out);
}
Status Client::fstat(std::string_view handle, Attributes& out) {
  return attrsOf(postFstat(FileRef(std::string(handle))), out);
}

Status Client::readDir(std::string_view path, std::vector<NameEntry>& out) {
  bool more = false;
  return readDir(path, SIZE_MAX, out, more);
}

Status Client::readDir(std::string_view path, std::size_t most, std::vector<NameEntry>& out,
                       bool& more) {
  out.clear();
  more = false;
  Reply opened = await(postOpendir(path));
  if (opened.type != SSH_FXP_HANDLE) return statusOf(opened);
  const std::string handle = std::move(opened.handle);
  Status st;
  while (!more) {
    // A folder without end, or one the user no longer wants to wait for,
    // must not hold the connection: each batch is a chance to stop.
    if (stopAsked()) {
      failGroup(Status::error(STOPPED_BY_CLIENT, "stopped while listing the folder"));
      st = failure_;
      break;
    }
    Reply r = await(postReaddir(handle));
    if (r.type == SSH_FXP_NAME) {
      for (NameEntry& e : r.names) {
        if (out.size() >= most) {
          more = true;
          break;
        }
        out.push_back(std::move(e));
      }
      continue;
    }
    st = statusOf(r);
    if (st.sftpCode() == SSH_FX_EOF) st = Status::ok();
    break;
  }
  const Status closed = close(handle);
  if (st.isOk()) st = closed;
  if (!st.isOk()) {
    out.clear();
    more = false;
  }
  return st;
}

Status Client::remove(std::string_view path) {
  return statusOf(await(postRemove(path)));
}

Status Client::rename(std::string_view from, std::string_view to) {
  return statusOf(await(postRename(from, to)));
}

Status Client::fsync(std::string_view handle) {
  return statusOf(await(postFsync(FileRef(std::string(handle)))));
}

}  // namespace sftp
