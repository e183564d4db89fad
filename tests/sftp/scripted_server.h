// SPDX-License-Identifier: MIT
#pragma once

// An SFTP server in memory behind the Transport interface, for what a real
// server will not do on cue: answer out of order, answer reads short, fail
// one write in the middle of a pipeline, close the channel mid-pipeline,
// leave out an extension. Everything happens inside send(): a complete
// request is answered at once into the bytes receive() hands back, unless
// the script holds it.
//
// Files are keyed by path. Every request is recorded (type, id, path or
// handle's path or a rename's target, offset, length) in `requests`, a
// temporary name ".<name>.qbx-<16 hex>" recorded, and failed, as "<name>", so a test can check what
// was asked and in what order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sftp/protocol.h"
#include "sftp/transport.h"
#include "sftp/wire.h"

namespace qbx::test {

struct ScriptedRequest {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string path;  // the path, or the path of the handle's file
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // READ: asked; WRITE: carried
  std::string extension;     // EXTENDED: the request's name
  // How many times held answers had been released when it came: requests
  // with the same count went out without the client waiting between them.
  std::size_t releasesBefore = 0;
};

struct ServerScript {
  std::vector<std::pair<std::string, std::string>> extensions = {{"posix-rename@openssh.com", "1"},
                                                                 {"fsync@openssh.com", "1"}};
  // Sent as the answer to limits@openssh.com when that is offered.
  std::uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
  // Replies are held until this many wait, then released last first.
  std::size_t reverseBatch = 1;
  // READ replies carry at most this many bytes.
  std::size_t shortRead = SIZE_MAX;
  // The WRITE at this offset is answered with this status.
  std::uint64_t failWriteAt = UINT64_MAX;
  std::uint32_t failWriteStatus = sftp::SSH_FX_FAILURE;
  // After this many requests (INIT not counted) the channel closes: nothing
  // more is answered, and sending and receiving report the end.
  std::size_t closeAfter = SIZE_MAX;
  // The READ at this offset is answered with this status.
  std::uint64_t failReadAt = UINT64_MAX;
  std::uint32_t failReadStatus = sftp::SSH_FX_FAILURE;
  // After this many requests the server reads on but answers nothing more.
  std::size_t silentAfter = SIZE_MAX;
  // The request with this index (0-based, INIT not counted) is answered twice.
  std::size_t answerTwice = SIZE_MAX;
  // Answers FSYNC with this status.
  std::uint32_t fsyncStatus = sftp::SSH_FX_OK;
  // Answers CLOSE of a file with this status (the handle is let go all the same).
  std::uint32_t closeStatus = sftp::SSH_FX_OK;
  // Answers REMOVE with this status (the file stays).
  std::uint32_t removeStatus = sftp::SSH_FX_OK;
  // Answers OPEN with this status (no handle is made).
  std::uint32_t openStatus = sftp::SSH_FX_OK;
  // When not 0, a listing never ends: after the folder's files, every
  // READDIR is answered with this many more sub-folders.
  std::size_t endlessListing = 0;
  // Refuses OPEN with SSH_FX_FAILURE while this many handles are open, a
  // limit it need not announce; 0 for none.
  std::size_t handleLimit = 0;
  // What STAT, FSTAT and listings say of a file's size: with `noSize`
  // nothing; else `saidSize` when set (a proc-like file says 0), else the
  // size of its content. `saidSizeIn` names the one file it applies to.
  bool noSize = false;
  std::uint64_t saidSize = UINT64_MAX;
  std::string saidSizeIn;
  // When set, openStatus, failWriteAt, failReadAt, fsyncStatus, closeStatus
  // and removeStatus apply to this path only.
  std::string failIn;
};

class ScriptedServer : public sftp::Transport {
 public:
  explicit ScriptedServer(ServerScript script = {}) : script_(std::move(script)) {}

  std::map<std::string, std::string> files;
  std::vector<ScriptedRequest> requests;
  std::size_t maxOutstanding = 0;  // requests received and not yet answered, at most
  std::size_t openHandles = 0;
  std::size_t maxOpenHandles = 0;  // open at once, at most
  bool closed = false;
  // Called with every request as it is recorded, before it is answered.
  std::function<void(const ScriptedRequest&)> onRequest;

  std::vector<ScriptedRequest> requestsOf(std::uint8_t type) const {
    std::vector<ScriptedRequest> out;
    for (const auto& r : requests)
      if (r.type == type) out.push_back(r);
    return out;
  }

  Io send(const std::uint8_t* data, std::size_t size, std::size_t& n) override {
    n = 0;
    if (closed) return Io::Closed;
    in_.insert(in_.end(), data, data + size);
    n = size;
    while (!closed && in_.size() >= 4) {
      const std::size_t len = (std::size_t{in_[0]} << 24) | (std::size_t{in_[1]} << 16) |
                              (std::size_t{in_[2]} << 8) | in_[3];
      if (in_.size() < 4 + len) break;
      std::vector<std::uint8_t> body(in_.begin() + 4, in_.begin() + 4 + static_cast<long>(len));
      in_.erase(in_.begin(), in_.begin() + 4 + static_cast<long>(len));
      handle(body);
    }
    return Io::Ok;
  }

  Io receive(std::uint8_t* buf, std::size_t size, std::size_t& n) override {
    n = std::min(size, out_.size());
    if (n == 0) return closed ? Io::Closed : Io::Again;
    std::copy(out_.begin(), out_.begin() + static_cast<long>(n), buf);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
    return Io::Ok;
  }

  // The client waits only for held replies: release them. With nothing held
  // the server is silent, which the client sees as its idle limit passing.
  bool wait(std::chrono::milliseconds) override {
    if (held_.empty()) return closed;
    release();
    return true;
  }

  std::string closedReason() const override { return "connection lost (scripted close)"; }

 private:
  void record(ScriptedRequest q) {
    q.path = untemp(q.path);
    q.releasesBefore = releases_;
    requests.push_back(q);
    if (onRequest) onRequest(q);
  }
  bool failsIn(const std::string& path) const {
    return script_.failIn.empty() || script_.failIn == untemp(path);
  }

  // `path` with a last element of the temporary-name form ".<name>.qbx-<16
  // hex>" given as "<name>".
  static std::string untemp(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(at);
    const std::size_t suffix = 5 + 16;  // ".qbx-" and the digits
    if (name.size() < 2 + suffix || name[0] != '.' ||
        name.compare(name.size() - suffix, 5, ".qbx-") != 0)
      return path;
    return path.substr(0, at) + name.substr(1, name.size() - 1 - suffix);
  }

  std::uint64_t saidSize(const std::string& path, std::uint64_t size) const {
    if (script_.saidSize == UINT64_MAX) return size;
    if (!script_.saidSizeIn.empty() && script_.saidSizeIn != path) return size;
    return script_.saidSize;
  }

  void reply(std::vector<std::uint8_t> packet) {
    if (requests.size() == script_.answerTwice + 1) {
      held_.push_back(packet);
      ++outstanding_;
    }
    held_.push_back(std::move(packet));
    if (held_.size() >= script_.reverseBatch) release();
  }
  void release() {
    if (!held_.empty()) ++releases_;
    while (!held_.empty()) {
      out_.insert(out_.end(), held_.back().begin(), held_.back().end());
      held_.pop_back();
      --outstanding_;
    }
  }

  std::vector<std::uint8_t> status(std::uint32_t id, std::uint32_t code) {
    std::vector<std::uint8_t> p;
    sftp::PacketWriter(p, sftp::SSH_FXP_STATUS)
        .u32(id)
        .u32(code)
        .string("text")
        .string("")
        .finish();
    return p;
  }

  void handle(const std::vector<std::uint8_t>& body) {
    sftp::Reader r(body.data(), body.size());
    ScriptedRequest q;
    r.u8(q.type);
    if (q.type == sftp::SSH_FXP_INIT) {
      std::vector<std::uint8_t> p;
      sftp::PacketWriter w(p, sftp::SSH_FXP_VERSION);
      w.u32(3);
      for (const auto& [name, data] : script_.extensions) w.string(name).string(data);
      w.finish();
      out_.insert(out_.end(), p.begin(), p.end());
      return;
    }
    if (requests.size() >= script_.closeAfter) {
      closed = true;
      return;
    }
    r.u32(q.id);
    if (requests.size() >= script_.silentAfter) {
      record(q);
      return;
    }
    ++outstanding_;
    maxOutstanding = std::max(maxOutstanding, outstanding_);
    std::string s;
    std::vector<std::uint8_t> p;
    switch (q.type) {
      case sftp::SSH_FXP_OPEN: {
        std::uint32_t pflags = 0;
        r.string(q.path);
        r.u32(pflags);
        record(q);
        if (script_.openStatus != sftp::SSH_FX_OK && failsIn(q.path))
          return reply(status(q.id, script_.openStatus));
        if (!(pflags & sftp::SSH_FXF_CREAT) && files.count(q.path) == 0)
          return reply(status(q.id, sftp::SSH_FX_NO_SUCH_FILE));
        if (script_.handleLimit > 0 && openHandles >= script_.handleLimit)
          return reply(status(q.id, sftp::SSH_FX_FAILURE));
        if (pflags & sftp::SSH_FXF_TRUNC) files[q.path].clear();
        const std::string h = "h" + std::to_string(nextHandle_++);
        handles_[h] = q.path;
        ++openHandles;
        maxOpenHandles = std::max(maxOpenHandles, openHandles);
        sftp::PacketWriter(p, sftp::SSH_FXP_HANDLE).u32(q.id).string(h).finish();
        return reply(std::move(p));
      }
      case sftp::SSH_FXP_CLOSE:
        r.string(s);
        q.path = handles_[s];
        record(q);
        handles_.erase(s);
        --openHandles;
        if (!s.empty() && s[0] == 'h' && failsIn(q.path))
          return reply(status(q.id, script_.closeStatus));
        return reply(status(q.id, sftp::SSH_FX_OK));
      case sftp::SSH_FXP_READ: {
        r.string(s);
        r.u64(q.offset);
        r.u32(q.length);
        q.path = handles_[s];
        record(q);
        if (q.offset == script_.failReadAt && failsIn(q.path))
          return reply(status(q.id, script_.failReadStatus));
        const std::string& f = files[q.path];
        if (q.offset >= f.size()) return reply(status(q.id, sftp::SSH_FX_EOF));
        const std::size_t n = std::min<std::size_t>(
            {q.length, script_.shortRead, f.size() - static_cast<std::size_t>(q.offset)});
        sftp::PacketWriter(p, sftp::SSH_FXP_DATA)
            .u32(q.id)
            .string(std::string_view(f).substr(static_cast<std::size_t>(q.offset), n))
            .finish();
        return reply(std::move(p));
      }
      case sftp::SSH_FXP_WRITE: {
        std::string_view data;
        r.string(s);
        r.u64(q.offset);
        r.string(data);
        q.length = static_cast<std::uint32_t>(data.size());
        q.path = handles_[s];
        record(q);
        if (q.offset == script_.failWriteAt && failsIn(q.path))
          return reply(status(q.id, script_.failWriteStatus));
        std::string& f = files[q.path];
        if (f.size() < q.offset + data.size())
          f.resize(static_cast<std::size_t>(q.offset) + data.size());
        std::memcpy(f.data() + q.offset, data.data(), data.size());
        return reply(status(q.id, sftp::SSH_FX_OK));
      }
      case sftp::SSH_FXP_FSTAT:
      case sftp::SSH_FXP_STAT:
      case sftp::SSH_FXP_LSTAT: {
        r.string(s);
        q.path = q.type == sftp::SSH_FXP_FSTAT ? handles_[s] : s;
        record(q);
        auto it = files.find(q.path);
        if (it == files.end()) return reply(status(q.id, sftp::SSH_FX_NO_SUCH_FILE));
        sftp::PacketWriter w(p, sftp::SSH_FXP_ATTRS);
        w.u32(q.id);
        if (script_.noSize) {
          w.u32(sftp::SSH_FILEXFER_ATTR_PERMISSIONS | sftp::SSH_FILEXFER_ATTR_ACMODTIME);
        } else {
          w.u32(sftp::SSH_FILEXFER_ATTR_SIZE | sftp::SSH_FILEXFER_ATTR_PERMISSIONS |
                sftp::SSH_FILEXFER_ATTR_ACMODTIME);
          w.u64(saidSize(q.path, it->second.size()));
        }
        w.u32(0100644).u32(1000).u32(1000).finish();
        return reply(std::move(p));
      }
      case sftp::SSH_FXP_OPENDIR: {
        r.string(q.path);
        record(q);
        const std::string h = "d" + std::to_string(nextHandle_++);
        handles_[h] = q.path;
        dirsListed_[h] = false;
        ++openHandles;
        sftp::PacketWriter(p, sftp::SSH_FXP_HANDLE).u32(q.id).string(h).finish();
        return reply(std::move(p));
      }
      case sftp::SSH_FXP_READDIR: {
        // Every file of the folder in one NAME, then the end.
        r.string(s);
        q.path = handles_[s];
        record(q);
        if (dirsListed_[s] && script_.endlessListing > 0) {
          sftp::PacketWriter w(p, sftp::SSH_FXP_NAME);
          w.u32(q.id).u32(static_cast<std::uint32_t>(script_.endlessListing));
          for (std::size_t i = 0; i < script_.endlessListing; ++i) {
            const std::string name = "sub" + std::to_string(subfolders_++);
            w.string(name).string(name).u32(sftp::SSH_FILEXFER_ATTR_PERMISSIONS).u32(040755);
          }
          w.finish();
          return reply(std::move(p));
        }
        if (dirsListed_[s]) return reply(status(q.id, sftp::SSH_FX_EOF));
        dirsListed_[s] = true;
        const std::string prefix = q.path + "/";
        std::vector<std::pair<std::string, std::size_t>> entries;
        for (const auto& [path, data] : files) {
          if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos)
            entries.emplace_back(path.substr(prefix.size()), data.size());
        }
        sftp::PacketWriter w(p, sftp::SSH_FXP_NAME);
        w.u32(q.id).u32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& [name, size] : entries) {
          if (script_.noSize) {
            w.string(name).string(name).u32(sftp::SSH_FILEXFER_ATTR_PERMISSIONS).u32(0100644);
            continue;
          }
          w.string(name).string(name).u32(sftp::SSH_FILEXFER_ATTR_SIZE |
                                          sftp::SSH_FILEXFER_ATTR_PERMISSIONS);
          w.u64(saidSize(prefix + name, size)).u32(0100644);
        }
        w.finish();
        return reply(std::move(p));
      }
      case sftp::SSH_FXP_REMOVE:
        r.string(q.path);
        record(q);
        if (script_.removeStatus != sftp::SSH_FX_OK && failsIn(q.path))
          return reply(status(q.id, script_.removeStatus));
        if (files.erase(q.path) == 0) return reply(status(q.id, sftp::SSH_FX_NO_SUCH_FILE));
        return reply(status(q.id, sftp::SSH_FX_OK));
      case sftp::SSH_FXP_RENAME: {
        std::string to;
        r.string(s);
        r.string(to);
        q.path = to;
        record(q);
        if (files.count(s) == 0) return reply(status(q.id, sftp::SSH_FX_NO_SUCH_FILE));
        if (files.count(to) != 0) return reply(status(q.id, sftp::SSH_FX_FAILURE));
        files[to] = std::move(files[s]);
        files.erase(s);
        return reply(status(q.id, sftp::SSH_FX_OK));
      }
      case sftp::SSH_FXP_EXTENDED: {
        r.string(q.extension);
        if (q.extension == sftp::EXT_POSIX_RENAME) {
          std::string to;
          r.string(s);
          r.string(to);
          q.path = to;
          record(q);
          if (files.count(s) == 0) return reply(status(q.id, sftp::SSH_FX_NO_SUCH_FILE));
          std::string moved = std::move(files[s]);
          files.erase(s);
          files[to] = std::move(moved);
          return reply(status(q.id, sftp::SSH_FX_OK));
        }
        if (q.extension == sftp::EXT_LIMITS) {
          record(q);
          sftp::PacketWriter(p, sftp::SSH_FXP_EXTENDED_REPLY)
              .u32(q.id)
              .u64(script_.maxPacket)
              .u64(script_.maxRead)
              .u64(script_.maxWrite)
              .u64(script_.maxHandles)
              .finish();
          return reply(std::move(p));
        }
        if (q.extension == sftp::EXT_FSYNC) {
          r.string(s);
          q.path = handles_[s];
          record(q);
          return reply(status(q.id, failsIn(q.path) ? script_.fsyncStatus : sftp::SSH_FX_OK));
        }
        record(q);
        return reply(status(q.id, sftp::SSH_FX_OP_UNSUPPORTED));
      }
      default:
        record(q);
        return reply(status(q.id, sftp::SSH_FX_OP_UNSUPPORTED));
    }
  }

  ServerScript script_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::deque<std::vector<std::uint8_t>> held_;
  std::size_t outstanding_ = 0;
  std::size_t releases_ = 0;
  std::map<std::string, std::string> handles_;
  std::map<std::string, bool> dirsListed_;
  int nextHandle_ = 1;
  std::size_t subfolders_ = 0;  // sub-folders an endless listing has named so far
};

}  // namespace qbx::test
