// SPDX-License-Identifier: MIT
#include "core/libssh2_sftp_client.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace core {

namespace {

// Bytes handed to one libssh2 read call at least; libssh2 keeps requests of
// up to 30000 bytes in flight for it.
constexpr std::size_t kIoChunk = 1 << 20;
// Bytes a write leaves in flight when it returns; it hands libssh2 at least
// as many again each time, so requests are never tiny.
constexpr std::size_t kWriteLow = 2 << 20;

const char* statusText(unsigned long fx) {
  switch (fx) {
    case LIBSSH2_FX_EOF:
      return "end of file";
    case LIBSSH2_FX_NO_SUCH_FILE:
      return "no such file or directory";
    case LIBSSH2_FX_PERMISSION_DENIED:
      return "permission denied";
    case LIBSSH2_FX_FAILURE:
      return "the server reported a failure";
    case LIBSSH2_FX_BAD_MESSAGE:
      return "the server did not understand the request";
    case LIBSSH2_FX_NO_CONNECTION:
    case LIBSSH2_FX_CONNECTION_LOST:
      return "connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED:
      return "operation not supported by the server";
    case LIBSSH2_FX_INVALID_HANDLE:
      return "invalid handle";
    case LIBSSH2_FX_NO_SUCH_PATH:
      return "no such path";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case LIBSSH2_FX_WRITE_PROTECT:
      return "write protected";
    case LIBSSH2_FX_NO_MEDIA:
      return "no media";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
      return "no space left on the server's disk";
    case LIBSSH2_FX_QUOTA_EXCEEDED:
      return "quota exceeded";
    case LIBSSH2_FX_DIR_NOT_EMPTY:
      return "directory not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY:
      return "not a directory";
    case LIBSSH2_FX_INVALID_FILENAME:
      return "invalid file name";
    case LIBSSH2_FX_LINK_LOOP:
      return "too many levels of symbolic links";
    default:
      return nullptr;
  }
}

RemoteAttributes fromLibssh2(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  RemoteAttributes out;
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = a.filesize;
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.mtime = static_cast<std::int64_t>(a.mtime);
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    out.isDir = LIBSSH2_SFTP_S_ISDIR(a.permissions);
    out.isLink = LIBSSH2_SFTP_S_ISLNK(a.permissions);
    out.isSpecial = (a.permissions & LIBSSH2_SFTP_S_IFMT) != 0 && !out.isDir && !out.isLink &&
                    !LIBSSH2_SFTP_S_ISREG(a.permissions);
  }
  return out;
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

class Libssh2File : public SftpFile {
 public:
  Libssh2File(Libssh2SftpClient& client, LIBSSH2_SFTP_HANDLE* handle, std::string path)
      : client_(client), handle_(handle), path_(std::move(path)) {}
  // Unwritten buffered data is dropped: only close() makes a file complete.
  ~Libssh2File() override {
    if (handle_ != nullptr) libssh2_sftp_close_handle(handle_);
  }

  Status read(char* buf, std::size_t size, std::size_t& got) override {
    got = 0;
    if (handle_ == nullptr) return closedError();
    if (size == 0) return Status::ok();
    if (readPos_ < readBuf_.size()) {
      got = std::min(size, readBuf_.size() - readPos_);
      std::memcpy(buf, readBuf_.data() + readPos_, got);
      readPos_ += got;
      return Status::ok();
    }
    const std::size_t ask = toAsk(size);
    if (ask <= size) return fill(buf, ask, got);
    readBuf_.resize(ask);
    std::size_t have = 0;
    Status st = fill(readBuf_.data(), readBuf_.size(), have);
    readBuf_.resize(have);
    readPos_ = 0;
    if (!st.isOk()) return st;
    got = std::min(size, have);
    std::memcpy(buf, readBuf_.data(), got);
    readPos_ = got;
    return Status::ok();
  }

  // The caller's bytes join those the server has not acknowledged yet; all
  // but the last kWriteLow of them are sent and acknowledged before this
  // returns. Requests thus stay in flight while the caller fetches its next
  // chunk, instead of the pipeline running dry at the end of every call.
  Status write(const char* buf, std::size_t size) override {
    if (handle_ == nullptr) return closedError();
    if (size == 0) return Status::ok();
    writeBuf_.insert(writeBuf_.end(), buf, buf + size);
    if (pendingWrite() < 2 * kWriteLow) return Status::ok();
    return send(kWriteLow);
  }

  Status fsync() override {
    if (handle_ == nullptr) return closedError();
    if (Status st = flush(); !st.isOk()) return st;
    if (!client_.supportsFsync()) return Status::ok();
    if (libssh2_sftp_fsync(handle_) == 0) return Status::ok();
    if (libssh2_sftp_last_error(client_.handle()) == LIBSSH2_FX_OP_UNSUPPORTED) {
      // The server lacks fsync@openssh.com: nothing more can be asked of it.
      client_.markFsyncUnsupported();
      return Status::ok();
    }
    return Status::error(client_.errorText("fsync " + quoted(path_)));
  }

  Status fstat(RemoteAttributes& out) override {
    if (handle_ == nullptr) return closedError();
    if (Status st = flush(); !st.isOk()) return st;
    LIBSSH2_SFTP_ATTRIBUTES a{};
    if (libssh2_sftp_fstat_ex(handle_, &a, 0) != 0)
      return Status::error(client_.errorText("stat " + quoted(path_)));
    out = fromLibssh2(a);
    sizeKnown_ = (a.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
    knownSize_ = out.size;
    return Status::ok();
  }

  Status close() override {
    if (handle_ == nullptr) return closedError();
    Status st = flush();
    LIBSSH2_SFTP_HANDLE* h = handle_;
    handle_ = nullptr;
    if (libssh2_sftp_close_handle(h) != 0 && st.isOk())
      st = Status::error(client_.errorText("close " + quoted(path_)));
    return st;
  }

 private:
  Status closedError() const { return Status::error("file " + quoted(path_) + " is closed"); }

  // Bytes to ask the server for when the caller wants `size`. libssh2 keeps
  // up to four times the asked bytes in flight, so asking past the end of a
  // small file costs a batch of requests answered "end of file". While the
  // size is unknown a small read still asks for a whole chunk, so requests
  // stay in flight; once fstat gave it, no more than the file still holds is
  // asked for. At or past that size the caller's `size` is asked for, which
  // shows the end or whatever was added since.
  std::size_t toAsk(std::size_t size) const {
    const std::size_t ask = std::max(size, kIoChunk);
    if (!sizeKnown_) return ask;
    if (knownSize_ <= offset_) return size;
    return static_cast<std::size_t>(std::min<std::uint64_t>(ask, knownSize_ - offset_));
  }

  // Reads until `buf` is full or the file ends.
  Status fill(char* buf, std::size_t size, std::size_t& got) {
    while (got < size) {
      ssize_t n = libssh2_sftp_read(handle_, buf + got, size - got);
      if (n < 0) return Status::error(client_.errorText("read " + quoted(path_)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    return Status::ok();
  }

  std::size_t pendingWrite() const { return writeBuf_.size() - writeStart_; }

  // Hands libssh2 every byte not yet acknowledged until at most `keep` of
  // them remain. libssh2 returns how many bytes the server acknowledged so
  // far and expects the rest to be handed in again from there: it has
  // already made requests of them and only adds requests for what follows.
  Status send(std::size_t keep) {
    while (pendingWrite() > keep) {
      ssize_t n = libssh2_sftp_write(handle_, writeBuf_.data() + writeStart_, pendingWrite());
      if (n < 0) {
        writeBuf_.clear();
        writeStart_ = 0;
        return Status::error(client_.errorText("write " + quoted(path_)));
      }
      writeStart_ += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    // Acknowledged bytes leave the front once they are many, so that moving
    // the rest down costs little per byte written.
    if (writeStart_ == writeBuf_.size()) {
      writeBuf_.clear();
      writeStart_ = 0;
    } else if (writeStart_ >= kWriteLow) {
      writeBuf_.erase(writeBuf_.begin(),
                      writeBuf_.begin() + static_cast<std::ptrdiff_t>(writeStart_));
      writeStart_ = 0;
    }
    return Status::ok();
  }

  Status flush() { return send(0); }

  Libssh2SftpClient& client_;
  LIBSSH2_SFTP_HANDLE* handle_;
  std::string path_;
  std::vector<char> readBuf_;
  std::size_t readPos_ = 0;
  // Bytes at the front up to writeStart_ are acknowledged by the server.
  std::vector<char> writeBuf_;
  std::size_t writeStart_ = 0;
  // The handle's offset: bytes read plus bytes acknowledged.
  std::uint64_t offset_ = 0;
  bool sizeKnown_ = false;
  std::uint64_t knownSize_ = 0;
};
}  // namespace

Libssh2SftpClient::Libssh2SftpClient(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                                     std::chrono::seconds idleTimeout,
                                     std::function<void()> dropConnection)
    : session_(session),
      sftp_(sftp),
      idleTimeout_(idleTimeout),
      dropConnection_(std::move(dropConnection)) {}

Libssh2SftpClient::~Libssh2SftpClient() {
  if (sftp_ != nullptr) libssh2_sftp_shutdown(sftp_);
}

std::string Libssh2SftpClient::errorText(const std::string& what) {
  char* msg = nullptr;
  int code = libssh2_session_last_error(session_, &msg, nullptr, 0);
  std::string why;
  bool dead = false;  // nothing more will come over this connection
  if (code == LIBSSH2_ERROR_TIMEOUT) {
    dead = true;
    why = "no progress from the server for " + std::to_string(idleTimeout_.count()) + " seconds";
  } else if (code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    unsigned long fx = libssh2_sftp_last_error(sftp_);
    const char* text = statusText(fx);
    why = text != nullptr ? text : "SFTP status " + std::to_string(fx);
  } else if (code == LIBSSH2_ERROR_SOCKET_DISCONNECT || code == LIBSSH2_ERROR_SOCKET_RECV ||
             code == LIBSSH2_ERROR_SOCKET_SEND || code == LIBSSH2_ERROR_CHANNEL_CLOSED ||
             code == LIBSSH2_ERROR_CHANNEL_EOF_SENT) {
    dead = true;
    why = "connection lost";
    if (msg != nullptr && *msg != '\0') why += std::string(" (") + msg + ")";
  } else {
    why = msg != nullptr && *msg != '\0' ? msg : "error " + std::to_string(code);
  }
  if (dead && dropConnection_) {
    std::function<void()> drop = std::move(dropConnection_);
    dropConnection_ = nullptr;
    drop();
  }
  return what + ": " + why;
}

Status Libssh2SftpClient::readDir(const std::string& path, std::vector<RemoteEntry>& out) {
  out.clear();
  LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_open_ex(
      sftp_, path.data(), static_cast<unsigned int>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (dir == nullptr) return Status::error(errorText("open folder " + quoted(path)));
  std::vector<char> name(64 * 1024);
  Status st;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &a);
    if (n == 0) break;
    if (n < 0) {
      st = Status::error(errorText("read folder " + quoted(path)));
      break;
    }
    std::string entry(name.data(), static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    out.push_back({std::move(entry), fromLibssh2(a)});
  }
  if (libssh2_sftp_close_handle(dir) != 0 && st.isOk())
    st = Status::error(errorText("close folder " + quoted(path)));
  if (!st.isOk()) out.clear();
  return st;
}

Status Libssh2SftpClient::openFile(const std::string& path, unsigned long flags,
                                   std::unique_ptr<SftpFile>& out) {
  out.reset();
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(
      sftp_, path.data(), static_cast<unsigned int>(path.size()), flags,
      LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IROTH,
      LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return Status::error(errorText("open " + quoted(path)));
  out = std::make_unique<Libssh2File>(*this, h, path);
  return Status::ok();
}

Status Libssh2SftpClient::create(const std::string& path, std::unique_ptr<SftpFile>& out) {
  return openFile(
      path, LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, out);
}

Status Libssh2SftpClient::open(const std::string& path, std::unique_ptr<SftpFile>& out) {
  return openFile(path, LIBSSH2_FXF_READ, out);
}

Status Libssh2SftpClient::stat(const std::string& path, RemoteAttributes& out) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned int>(path.size()),
                           LIBSSH2_SFTP_STAT, &a) != 0)
    return Status::error(errorText("stat " + quoted(path)));
  out = fromLibssh2(a);
  return Status::ok();
}

Status Libssh2SftpClient::remove(const std::string& path) {
  if (libssh2_sftp_unlink_ex(sftp_, path.data(), static_cast<unsigned int>(path.size())) != 0)
    return Status::error(errorText("remove " + quoted(path)));
  return Status::ok();
}

}  // namespace core
