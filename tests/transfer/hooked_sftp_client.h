// SPDX-License-Identifier: MIT
#pragma once

// A client that passes every call to the session's real one, the calls that
// keep files in flight included, so that a pass through it takes the
// engine's own way; tests hook into the reads and writes of files' bytes and
// into the failures of those files.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transfer/sftp_client.h"

namespace qbx::test {

class HookedClient : public core::SftpClient {
 public:
  struct Hooks {
    // Before each read or write of a file's bytes: its remote path and the
    // number of such calls so far, over every file.
    std::function<void(const std::string& path, int calls)> onData;
    // When a read, a write or the end of a file (its close in flight) fails.
    std::function<void(const std::string& path, const core::Status&)> onFailure;
    // When a file's close starts (its last bytes are handed over).
    std::function<void(const std::string& path)> onClose;
  };

  HookedClient(core::SftpClient& inner, Hooks hooks) : inner_(inner), hooks_(std::move(hooks)) {}

  core::Status readDir(const std::string& p, std::vector<core::RemoteEntry>& out) override {
    return inner_.readDir(p, out);
  }
  core::Status create(const std::string& p, std::unique_ptr<core::SftpFile>& out) override {
    return wrap(p, inner_.create(p, out), out);
  }
  core::Status open(const std::string& p, std::unique_ptr<core::SftpFile>& out) override {
    return wrap(p, inner_.open(p, out), out);
  }
  core::Status startCreate(const std::string& p, std::unique_ptr<core::SftpFile>& out) override {
    return wrap(p, inner_.startCreate(p, out), out);
  }
  core::Status startOpen(const std::string& p, std::unique_ptr<core::SftpFile>& out) override {
    return wrap(p, inner_.startOpen(p, out), out);
  }
  core::Status startCreateSized(const std::string& p, std::uint64_t size,
                                std::unique_ptr<core::SftpFile>& out) override {
    return wrap(p, inner_.startCreateSized(p, size, out), out);
  }
  core::Status startOpenSized(const std::string& p, std::uint64_t size,
                              std::unique_ptr<core::SftpFile>& out) override {
    return wrap(p, inner_.startOpenSized(p, size, out), out);
  }
  core::Status stat(const std::string& p, core::RemoteAttributes& out) override {
    return inner_.stat(p, out);
  }
  core::Status remove(const std::string& p) override { return inner_.remove(p); }
  core::Status rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  bool supportsPosixRename() const override { return inner_.supportsPosixRename(); }
  bool connectionLost() const override { return inner_.connectionLost(); }
  bool supportsFsync() const override { return inner_.supportsFsync(); }
  std::size_t filesInFlight() const override { return inner_.filesInFlight(); }
  std::unique_ptr<core::SftpRequest> startStat(const std::string& p) override {
    return inner_.startStat(p);
  }
  std::unique_ptr<core::SftpRequest> startRemove(const std::string& p) override {
    return inner_.startRemove(p);
  }
  std::unique_ptr<core::SftpRequest> startRename(const std::string& from,
                                                 const std::string& to) override {
    return inner_.startRename(from, to);
  }

 private:
  class File : public core::SftpFile {
   public:
    File(std::unique_ptr<core::SftpFile> inner, HookedClient& owner, std::string path)
        : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}
    core::Status read(char* buf, std::size_t size, std::size_t& got) override {
      owner_.data(path_);
      return noted(inner_->read(buf, size, got));
    }
    core::Status write(const char* buf, std::size_t size) override {
      owner_.data(path_);
      return noted(inner_->write(buf, size));
    }
    core::Status fsync() override { return inner_->fsync(); }
    core::Status fstat(core::RemoteAttributes& out) override { return inner_->fstat(out); }
    bool openRefused() const override { return inner_->openRefused(); }
    core::Status close() override { return inner_->close(); }
    void startClose(bool sync) override {
      if (owner_.hooks_.onClose) owner_.hooks_.onClose(path_);
      inner_->startClose(sync);
    }
    bool closeAnswered() override { return inner_->closeAnswered(); }
    core::Status closeResult() override { return noted(inner_->closeResult()); }

   private:
    core::Status noted(core::Status s) {
      if (s && owner_.hooks_.onFailure) owner_.hooks_.onFailure(path_, s);
      return s;
    }
    std::unique_ptr<core::SftpFile> inner_;
    HookedClient& owner_;
    std::string path_;
  };

  void data(const std::string& path) {
    ++calls_;
    if (hooks_.onData) hooks_.onData(path, calls_);
  }
  core::Status wrap(const std::string& p, core::Status s, std::unique_ptr<core::SftpFile>& out) {
    if (!s) out = std::make_unique<File>(std::move(out), *this, p);
    return s;
  }

  core::SftpClient& inner_;
  Hooks hooks_;
  int calls_ = 0;
};

}  // namespace qbx::test
