// SPDX-License-Identifier: MIT
#pragma once

// The SFTP operations the upload and the download need, behind an interface
// of our own so that the passes run the same on libssh2 and on a test fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace core {

// What the server said of a file. Every attribute is optional on the wire:
// a field whose `has...` is false was not given, and its value means nothing.
// A size that was given may still be wrong (a link to a proc-like file shows
// 0): it never says where a file ends.
struct RemoteAttributes {
  bool hasSize = false;
  std::uint64_t size = 0;
  bool hasMtime = false;
  std::int64_t mtime = 0;  // seconds since the epoch, as the server reports it
  bool hasPermissions = false;
  std::uint32_t permissions = 0;  // type and mode bits
  bool hasOwner = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool isDir = false;
  bool isLink = false;
  bool isSpecial = false;  // a FIFO, socket or device; false when the server gave no type
};

// Whether two looks show the same file as far as reading it cannot change:
// size, modification time, permissions and owner, each given in both or in
// neither, and equal where given. The access time is left out.
inline bool sameRemoteFile(const RemoteAttributes& a, const RemoteAttributes& b) {
  return a.hasSize == b.hasSize && (!a.hasSize || a.size == b.size) && a.hasMtime == b.hasMtime &&
         (!a.hasMtime || a.mtime == b.mtime) && a.hasPermissions == b.hasPermissions &&
         (!a.hasPermissions || a.permissions == b.permissions) && a.hasOwner == b.hasOwner &&
         (!a.hasOwner || (a.uid == b.uid && a.gid == b.gid));
}

struct RemoteEntry {
  std::string name;
  RemoteAttributes attrs;
};

// An open remote file. Destroying it closes the handle, ignoring errors.
class SftpFile {
 public:
  virtual ~SftpFile() = default;
  // Reads up to `size` bytes at the current offset; `got` 0 means end of file.
  // Implementations keep many requests of at most 32768 bytes in flight.
  virtual Status read(char* buf, std::size_t size, std::size_t& got) = 0;
  // Writes all `size` bytes at the current offset.
  virtual Status write(const char* buf, std::size_t size) = 0;
  // Asks the server to flush the file to disk; only when the client
  // supportsFsync().
  virtual Status fsync() = 0;
  virtual Status fstat(RemoteAttributes& out) = 0;
  // Whether the server refused to open the file (a file opened without
  // waiting shows it in its first call that waits for an answer).
  virtual bool openRefused() const { return false; }
  // Releases the server's handle and reports whether the server accepted it.
  virtual Status close() = 0;

  // The end of a written file, kept in flight: every write, then the flush to
  // disk when `sync`, then the close go out without waiting for an answer.
  // closeAnswered() says whether every answer is in, without waiting;
  // closeResult() waits for them and gives the first error, as fsync() and
  // close() would have. A source may go only after closeResult() gave ok.
  // This default finishes at once, for clients that keep nothing in flight.
  virtual void startClose(bool sync) {
    closeResult_ = sync ? fsync() : Status::ok();
    if (closeResult_.isOk()) closeResult_ = close();
  }
  virtual bool closeAnswered() { return true; }
  virtual Status closeResult() { return closeResult_; }

 private:
  Status closeResult_;
};

// A stat or a remove asked without waiting for its answer (SftpClient's
// startStat and startRemove). Destroying it drops the answer unread.
class SftpRequest {
 public:
  virtual ~SftpRequest() = default;
  // Whether the answer is in; never waits.
  virtual bool answered() = 0;
  // Waits for the answer and gives what stat() or remove() would have; a
  // stat's attributes go to `attrs`.
  virtual Status result(RemoteAttributes& attrs) = 0;
};

// A request whose answer is already known.
class AnsweredRequest : public SftpRequest {
 public:
  AnsweredRequest(Status status, const RemoteAttributes& attrs)
      : status_(std::move(status)), attrs_(attrs) {}
  bool answered() override { return true; }
  Status result(RemoteAttributes& attrs) override {
    attrs = attrs_;
    return status_;
  }

 private:
  Status status_;
  RemoteAttributes attrs_;
};

// A client that gives up a wait on a silent server because a stop was asked
// (see ConnectOptions::stopRequested) fails that call, and every later one,
// with kStopping as the whole error text.
class SftpClient {
 public:
  virtual ~SftpClient() = default;
  // Every entry but "." and "..", in the server's order.
  virtual Status readDir(const std::string& path, std::vector<RemoteEntry>& out) = 0;
  // readDir() of no more than `most` entries: `more` says whether the folder
  // held others, left unread. This default lists the whole folder.
  virtual Status readDirAtMost(const std::string& path, std::size_t most,
                               std::vector<RemoteEntry>& out, bool& more) {
    Status st = readDir(path, out);
    more = out.size() > most;
    if (more) out.resize(most);
    return st;
  }
  // Opens for reading and writing, creating or truncating.
  virtual Status create(const std::string& path, std::unique_ptr<SftpFile>& out) = 0;
  // Opens for reading only.
  virtual Status open(const std::string& path, std::unique_ptr<SftpFile>& out) = 0;
  // create() and open() without waiting for the server's answer: the file's
  // requests wait in the client and go out as soon as its handle comes. A
  // refused open shows in the first of the file's calls that waits for an
  // answer (at the latest closeResult()) with the text create() or open()
  // would have given; whatever was asked of it after is dropped. These
  // defaults wait.
  virtual Status startCreate(const std::string& path, std::unique_ptr<SftpFile>& out) {
    return create(path, out);
  }
  virtual Status startOpen(const std::string& path, std::unique_ptr<SftpFile>& out) {
    return open(path, out);
  }
  // startOpen() of a file the listing showed with `size` bytes: a client may
  // ask its first bytes and its end together. `size` is a hint; the file is
  // read to its end whatever it holds.
  virtual Status startOpenSized(const std::string& path, std::uint64_t size,
                                std::unique_ptr<SftpFile>& out) {
    (void)size;
    return startOpen(path, out);
  }
  // startCreate() of a file that will be written with `size` bytes: a client
  // may carry a large one over several channels at once.
  virtual Status startCreateSized(const std::string& path, std::uint64_t size,
                                  std::unique_ptr<SftpFile>& out) {
    (void)size;
    return startCreate(path, out);
  }
  virtual Status stat(const std::string& path, RemoteAttributes& out) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Gives the file `from` the name `to`. Where supportsPosixRename(), a file
  // already under `to` is replaced in one step; otherwise the server refuses
  // to rename over an existing file. This default refuses.
  virtual Status rename(const std::string& from, const std::string& to) {
    (void)to;
    return Status::error("rename '" + from + "': not offered by this client");
  }
  // Whether the server offers "posix-rename@openssh.com".
  virtual bool supportsPosixRename() const { return false; }
  // Whether the server offers the "fsync@openssh.com" extension.
  virtual bool supportsFsync() const = 0;
  // Whether the connection is gone, so that a failure is no answer of the
  // server's. This default never knows.
  virtual bool connectionLost() const { return false; }
  // How many written files a pass may keep in flight (started closing, not
  // yet answered) at once; 1 keeps every file finished before the next.
  virtual std::size_t filesInFlight() const { return 1; }
  // stat() and remove() without waiting, for a pass with files in flight.
  // These defaults ask at once.
  virtual std::unique_ptr<SftpRequest> startStat(const std::string& path) {
    RemoteAttributes attrs;
    Status st = stat(path, attrs);
    return std::make_unique<AnsweredRequest>(std::move(st), attrs);
  }
  virtual std::unique_ptr<SftpRequest> startRemove(const std::string& path) {
    return std::make_unique<AnsweredRequest>(remove(path), RemoteAttributes{});
  }
  // rename() without waiting. Requests of startStat, startRemove and
  // startRename are carried out by the server in the order they were asked.
  virtual std::unique_ptr<SftpRequest> startRename(const std::string& from, const std::string& to) {
    return std::make_unique<AnsweredRequest>(rename(from, to), RemoteAttributes{});
  }
};

}  // namespace core
