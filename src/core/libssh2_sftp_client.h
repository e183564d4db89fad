// SPDX-License-Identifier: MIT
#pragma once

// SftpClient on libssh2's blocking SFTP calls. Reads and writes hand libssh2
// a megabyte or more per call where the file has that much, which libssh2
// splits into requests of up to 30000 bytes kept in flight together: without
// that, every request would wait for a round trip. Once fstat gave the size,
// reads ask for no more than is left of it; writes return with a few
// megabytes still in flight. A call that sees no progress from the server for
// the session's time limit fails with a text that says so, and the
// connection is dropped at once: closing the file's handle, or anything
// else on that session, would wait the same time again for a server that
// does not answer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/sftp_client.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;

namespace core {

class Libssh2SftpClient : public SftpClient {
 public:
  // Files it opens must be destroyed before it is.
  // Takes over `sftp` (shut down by the destructor); `session` stays the
  // caller's and must outlive this client. `idleTimeout` is the session's
  // time limit, as set by the caller, named in timeout errors.
  // `dropConnection` cuts the session's connection so that every later call
  // on it fails at once; it is called once, after the first call that timed
  // out or found the connection lost.
  Libssh2SftpClient(_LIBSSH2_SESSION* session, _LIBSSH2_SFTP* sftp,
                    std::chrono::seconds idleTimeout, std::function<void()> dropConnection);
  ~Libssh2SftpClient() override;
  Libssh2SftpClient(const Libssh2SftpClient&) = delete;
  Libssh2SftpClient& operator=(const Libssh2SftpClient&) = delete;

  Status readDir(const std::string& path, std::vector<RemoteEntry>& out) override;
  Status create(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  Status open(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  Status stat(const std::string& path, RemoteAttributes& out) override;
  Status remove(const std::string& path) override;
  // libssh2 does not show the server's extensions: true until a fsync was
  // answered "unsupported", false from then on.
  bool supportsFsync() const override { return fsyncSupported_; }

  // The error text for the last failed libssh2 call, about `what`. Drops the
  // connection when the call timed out or the connection is gone.
  std::string errorText(const std::string& what);
  void markFsyncUnsupported() { fsyncSupported_ = false; }
  _LIBSSH2_SFTP* handle() const { return sftp_; }

 private:
  Status openFile(const std::string& path, unsigned long flags, std::unique_ptr<SftpFile>& out);

  _LIBSSH2_SESSION* session_;
  _LIBSSH2_SFTP* sftp_;
  std::chrono::seconds idleTimeout_;
  std::function<void()> dropConnection_;  // emptied once called
  bool fsyncSupported_ = true;
};

}  // namespace core
