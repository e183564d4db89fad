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
// plain calls (open, stat, ...) are post + await. When the connection fails
// (closed, silent for the idle limit, a malformed or unasked-for reply),
// every pending and every later request is answered by the client itself
// with a STATUS of SSH_FX_CONNECTION_LOST or SSH_FX_BAD_MESSAGE.
//
// Used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  std::uint32_t postOpen(std::string_view path, std::uint32_t pflags);
  std::uint32_t postClose(std::string_view handle);
  std::uint32_t postRead(std::string_view handle, std::uint64_t offset, std::uint32_t length);
  std::uint32_t postWrite(std::string_view handle, std::uint64_t offset, const char* data,
                          std::size_t size);
  std::uint32_t postFstat(std::string_view handle);
  std::uint32_t postStat(std::string_view path);
  std::uint32_t postLstat(std::string_view path);
  std::uint32_t postOpendir(std::string_view path);
  std::uint32_t postReaddir(std::string_view handle);
  std::uint32_t postRemove(std::string_view path);
  // posix-rename@openssh.com when offered (replaces an existing target),
  // otherwise RENAME (fails on an existing target).
  std::uint32_t postRename(std::string_view from, std::string_view to);
  std::uint32_t postFsync(std::string_view handle);  // only when the extension is offered

  bool answered(std::uint32_t id) const;
  Reply await(std::uint32_t id);
  void forget(std::uint32_t id);
  // Sends and receives what can move now, without waiting.
  void poll();
  // Requests sent or queued and not answered yet (forgotten ones included).
  std::size_t inFlight() const { return pending_.size(); }
  // Ok while the connection is usable, otherwise why it is not.
  const Status& failure() const { return failure_; }

  // The outcome a STATUS reply carries; any other reply type is
  // SSH_FX_BAD_MESSAGE.
  static Status statusOf(const Reply& r);

  Status open(std::string_view path, std::uint32_t pflags, std::string& handle);
  Status close(std::string_view handle);
  Status stat(std::string_view path, Attributes& out);
  Status lstat(std::string_view path, Attributes& out);
  Status fstat(std::string_view handle, Attributes& out);
  // Every entry, "." and ".." included, in the server's order.
  Status readDir(std::string_view path, std::vector<NameEntry>& out);
  Status remove(std::string_view path);
  Status rename(std::string_view from, std::string_view to);
  Status fsync(std::string_view handle);

 private:
  struct Pending {
    bool answered = false;
    bool forgotten = false;
    Reply reply;
  };

  // A fresh id, registered as pending; answered at once when the connection
  // has failed. Its packet goes to out_ unless failed().
  std::uint32_t newRequest();
  bool failed() const { return !failure_.isOk(); }
  std::uint32_t pathRequest(std::uint8_t type, std::string_view path);
  std::uint32_t handleRequest(std::uint8_t type, std::string_view handle);
  // SSH_FXP_EXTENDED `name` followed by `args` as strings.
  std::uint32_t extended(std::string_view name, std::initializer_list<std::string_view> args);
  Status attrsOf(std::uint32_t id, Attributes& out);

  void drive();
  bool step();
  void parseIncoming();
  void deliver(const std::uint8_t* body, std::size_t size);
  void fail(Status why);
  void answerLocally(std::uint32_t id, Pending& p);

  std::unique_ptr<Transport> transport_;
  std::chrono::seconds idleLimit_;
  std::vector<std::uint8_t> out_;  // bytes not yet taken by the transport, from outStart_
  std::size_t outStart_ = 0;
  std::vector<std::uint8_t> in_;  // bytes received and not yet parsed, from inStart_
  std::size_t inStart_ = 0;
  std::vector<std::uint8_t> inRoom_;  // where the transport puts what it receives
  std::unordered_map<std::uint32_t, Pending> pending_;
  std::uint32_t nextId_ = 1;
  Status failure_;
  bool versionSeen_ = false;
  VersionInfo version_;
  ServerLimits limits_;
  std::size_t readLength_ = kDefaultRequestLength;
  std::size_t writeLength_ = kDefaultRequestLength;
};

}  // namespace sftp
