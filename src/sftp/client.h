// SPDX-License-Identifier: MIT
#pragma once

// An SFTP version 3 client over one Transport. Requests carry ids and wait
// in `pending_` as plain records until the reply with their id arrives, in
// whatever order the server answers; one loop (drive) owns the transport and
// moves every request's bytes, so many requests are in flight at once.
// Nothing here blocks except drive(), and drive() only in Transport::wait.
//
// post*() queue a request and give its id at once; await() drives the
// connection until that id is answered; forget() drops a reply unread. The
// plain calls (open, stat, ...) are post + await. A file opened with
// startOpen() can be read, written and closed before its handle is known:
// see FileRef. When the connection fails
// (closed, silent for the idle limit, a malformed or unasked-for reply),
// every pending and every later request is answered by the client itself
// with a STATUS of SSH_FX_CONNECTION_LOST or SSH_FX_BAD_MESSAGE.
//
// Used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sftp/reply.h"
#include "sftp/status.h"
#include "sftp/transport.h"

namespace sftp {

// Bytes of one READ or WRITE request at most, even where the server allows
// more: OpenSSH's server allows 255 KiB, and requests of that size keep
// its per-request cost small without making one reply hold up the others.
inline constexpr std::size_t kMaxRequestLength = 256 * 1024;
// Request length for a server that does not send limits@openssh.com: every
// server must take packets of 34000 bytes, so 32 KiB of data fits any.
inline constexpr std::size_t kDefaultRequestLength = 32 * 1024;
// Longest reply packet accepted: far above any answer to our requests
// (the longest, a READ, carries kMaxRequestLength bytes), yet a bound a
// broken length field cannot push past.
inline constexpr std::size_t kMaxReplyPacket = 4 * 1024 * 1024;
// How long a client asked to stop still waits for a server that sends
// nothing: long enough for an answer already on its way over a slow link,
// short enough that Stop on a frozen server is felt at once.
inline constexpr std::chrono::milliseconds kStopGrace{1500};
// How often a wait looks whether it was asked to stop.
inline constexpr std::chrono::milliseconds kStopLookInterval{250};

// Names an open file in the requests about it: its handle, or, for a file
// opened with Client::startOpen, that OPEN's id. Requests naming an OPEN
// whose answer has not come are held by the client and go out as soon as
// the handle arrives and the OPENs started before it are answered too, so
// held requests reach the server in the order posted, whatever order the
// server answers in; when the OPEN is refused they are answered by the
// client itself with the refusal. A CLOSE posted through the OPEN's id is
// the last request that may name it.
class FileRef {
 public:
  FileRef(std::string handle) : handle_(std::move(handle)) {}  // NOLINT: a handle is a ref
  static FileRef ofOpen(std::uint32_t openId) {
    FileRef f{std::string()};
    f.openId_ = openId;
    return f;
  }
  bool held() const { return openId_ != 0; }
  std::uint32_t openId() const { return openId_; }
  const std::string& handle() const { return handle_; }

 private:
  std::string handle_;
  std::uint32_t openId_ = 0;  // request ids start at 1
};

class Client {
 public:
  Client(std::unique_ptr<Transport> transport, std::chrono::seconds idleLimit);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // INIT and VERSION, then the server's limits when it offers them.
  Status start();

  std::uint32_t version() const { return version_.version; }
  bool hasExtension(std::string_view name) const;
  // Request lengths and the handle count the server's limits allow.
  std::size_t readLength() const { return readLength_; }
  std::size_t writeLength() const { return writeLength_; }
  std::uint64_t maxOpenHandles() const { return limits_.maxOpenHandles; }  // 0: no limit
  // The round trip start() saw: its limits request's, or its INIT's when the
  // server offers no limits.
  std::chrono::microseconds roundTrip() const { return roundTrip_; }

  std::uint32_t postOpen(std::string_view path, std::uint32_t pflags);
  // postOpen() for a file whose requests go out before its handle is known
  // (FileRef). The OPEN's own answer is awaited or forgotten by its id as
  // any other; the caller posts a CLOSE through the ref in the end, also
  // when the OPEN is refused or forgotten, so that the client lets go of it.
  FileRef startOpen(std::string_view path, std::uint32_t pflags);
  std::uint32_t postClose(const FileRef& file);
  std::uint32_t postRead(const FileRef& file, std::uint64_t offset, std::uint32_t length);
  std::uint32_t postWrite(const FileRef& file, std::uint64_t offset, const char* data,
                          std::size_t size);
  std::uint32_t postFstat(const FileRef& file);
  std::uint32_t postStat(std::string_view path);
  std::uint32_t postLstat(std::string_view path);
  std::uint32_t postOpendir(std::string_view path);
  std::uint32_t postReaddir(std::string_view handle);
  std::uint32_t postRemove(std::string_view path);
  // posix-rename@openssh.com when offered (replaces an existing target),
  // otherwise RENAME (fails on an existing target).
  std::uint32_t postRename(std::string_view from, std::string_view to);
  // Only when the extension is offered.
  std::uint32_t postFsync(const FileRef& file);

  bool answered(std::uint32_t id) const;
  Reply await(std::uint32_t id);
  void forget(std::uint32_t id);
  // Sends and receives what can move now, without waiting.
  void poll();
  // Requests sent or queued and not answered yet (forgotten ones included).
  std::size_t inFlight() const { return pending_.size(); }
  // Requests held for a handle not known yet.
  std::size_t held() const;
  // Ok while the connection is usable, otherwise why it is not.
  const Status& failure() const { return failure_; }
  // Clients whose transports are channels of one SSH connection share its
  // socket: while one waits, the others must move too, or a reply meant for
  // one sits unread behind the window the server waits on. Every client in
  // `group` (this one may be among them) is stepped whenever this one would
  // wait, and when the connection stays silent for the idle limit, every
  // one of them fails at once. The group must outlive this client's use of
  // it; null leaves it.
  void shareWaitWith(const std::vector<Client*>* group) { group_ = group; }
  // Asked while the client waits for the server, and between the requests
  // of a listing: once it says true, a wait that has heard no SFTP data for
  // kStopGrace gives up, and a listing ends. The connection then fails (the
  // whole group with it) with STOPPED_BY_CLIENT: the answers still out are
  // abandoned. A server that keeps answering is not cut off.
  void stopWhen(std::function<bool()> asked) { stopAsked_ = std::move(asked); }

  // The outcome a STATUS reply carries; any other reply type is
  // SSH_FX_BAD_MESSAGE.
  static Status statusOf(const Reply& r);

  Status open(std::string_view path, std::uint32_t pflags, std::string& handle);
  Status close(std::string_view handle);
  Status stat(std::string_view path, Attributes& out);
  Status lstat(std::string_view path, Attributes& out);
  Status fstat(std::string_view handle, Attributes& out);
  // Every entry, "." and ".." included, in the server's order. With
  // `most`, no more than that many: `more` then says whether the folder
  // held others (the listing ends there, and the rest stays unread).
  Status readDir(std::string_view path, std::vector<NameEntry>& out);
  Status readDir(std::string_view path, std::size_t most, std::vector<NameEntry>& out, bool& more);
  Status remove(std::string_view path);
  Status rename(std::string_view from, std::string_view to);
  Status fsync(std::string_view handle);

 private:
  struct Pending {
    bool answered = false;
    bool forgotten = false;
    Reply reply;
  };
  // A request built with an empty handle at `handleAt`, waiting for it.
  struct HeldRequest {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> packet;
    std::size_t handleAt = 0;
  };
  // A file opened with startOpen(), from the OPEN to the CLOSE through it.
  struct Opening {
    bool answered = false;
    bool released = false;  // answered, and nothing of it held any more
    std::string handle;     // once answered with one
    Status refusal;         // once answered without one
    bool closed = false;    // the CLOSE is posted; ends once released
    std::vector<HeldRequest> held;
  };

  // A fresh id, registered as pending; answered at once when the connection
  // has failed. Its packet goes to out_ unless failed().
  std::uint32_t newRequest();
  bool failed() const { return !failure_.isOk(); }
  std::uint32_t pathRequest(std::uint8_t type, std::string_view path);
  // A request that names `file`: `build(buffer, handle)` appends it to
  // `buffer` naming `handle` and gives where the handle's string begins.
  // Built into out_ when the handle is known, held otherwise.
  template <typename Build>
  std::uint32_t fileRequest(const FileRef& file, bool closes, Build build);
  void opened(std::uint32_t openId, const Reply& r);
  void releaseInOrder();
  void answerWith(std::uint32_t id, const Status& st);
  // SSH_FXP_EXTENDED `name` followed by `args` as strings.
  std::uint32_t extended(std::string_view name, std::initializer_list<std::string_view> args);
  Status attrsOf(std::uint32_t id, Attributes& out);

  // Moves what can move; where nothing can, waits until something does,
  // or fails the connection (the idle limit, or a stop).
  void drive();
  // Fails this client and every other one of its group with `why`.
  void failGroup(const Status& why);
  bool stopAsked() const { return stopAsked_ && stopAsked_(); }
  bool step();
  // step() of this client and every other one of its group.
  bool stepAll();
  void parseIncoming();
  void deliver(const std::uint8_t* body, std::size_t size);
  void fail(Status why);
  void answerLocally(std::uint32_t id, Pending& p);
  bool sendOut();

  std::unique_ptr<Transport> transport_;
  std::chrono::seconds idleLimit_;
  const std::vector<Client*>* group_ = nullptr;
  std::function<bool()> stopAsked_;
  std::vector<std::uint8_t> out_;  // bytes not yet taken by the transport, from outStart_
  std::size_t outStart_ = 0;
  std::vector<std::uint8_t> in_;  // bytes received and not yet parsed, from inStart_
  std::size_t inStart_ = 0;
  std::vector<std::uint8_t> inRoom_;  // where the transport puts what it receives
  std::unordered_map<std::uint32_t, Pending> pending_;
  std::unordered_map<std::uint32_t, Opening> openings_;  // keyed by the OPEN's id
  std::deque<std::uint32_t> unreleased_;  // OPENs whose requests may be held, oldest first
  std::uint32_t nextId_ = 1;
  Status failure_;
  bool versionSeen_ = false;
  VersionInfo version_;
  ServerLimits limits_;
  std::size_t readLength_ = kDefaultRequestLength;
  std::size_t writeLength_ = kDefaultRequestLength;
  std::chrono::microseconds roundTrip_{0};
};

}  // namespace sftp
