// SPDX-License-Identifier: MIT
#pragma once

// SftpClient on our own SFTP layer (src/sftp): every file read or written
// with many requests in flight, bounded by kFileBytesInFlight. Error texts
// are "<operation> '<path>': <reason>", the reason in plain words.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sftp_client.h"

namespace sftp {
class Client;
}

namespace core {

// Request bytes one file keeps unanswered: 64 requests of 256 KiB, eight
// times OpenSSH's 64 of 32 KiB, so a 100 ms round trip still moves about
// 160 MB/s where the server's window allows it.
inline constexpr std::size_t kFileBytesInFlight = 64 * 256 * 1024;
// The SFTP channel's receive window: every reply the reads have in flight
// fits twice, so the server never waits for a window update.
inline constexpr std::uint32_t kChannelWindow = 2 * kFileBytesInFlight;

// Written files a pass keeps in flight at most: enough that a run of small
// files costs no round trip each, on a 100 ms path too. Measured with
// bench/run-all.sh (README, Performance).
inline constexpr std::size_t kFilesInFlight = 64;

class PipelinedSftpClient : public SftpClient {
 public:
  // Takes over a started client. Files it opens must be destroyed before it is.
  explicit PipelinedSftpClient(std::unique_ptr<sftp::Client> client);
  ~PipelinedSftpClient() override;
  PipelinedSftpClient(const PipelinedSftpClient&) = delete;
  PipelinedSftpClient& operator=(const PipelinedSftpClient&) = delete;

  Status readDir(const std::string& path, std::vector<RemoteEntry>& out) override;
  Status create(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  Status open(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  // The OPEN goes out and the file is given at once; a file to be read
  // asks its attributes and first bytes along with it.
  Status startCreate(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  Status startOpen(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  Status stat(const std::string& path, RemoteAttributes& out) override;
  Status remove(const std::string& path) override;
  // The server named "fsync@openssh.com" among its extensions and has not
  // refused it.
  bool supportsFsync() const override;
  // kFilesInFlight, or fewer where the server's limits allow fewer handles.
  std::size_t filesInFlight() const override;
  std::unique_ptr<SftpRequest> startStat(const std::string& path) override;
  std::unique_ptr<SftpRequest> startRemove(const std::string& path) override;

 private:
  Status openFile(const std::string& path, std::uint32_t pflags, std::unique_ptr<SftpFile>& out);

  std::unique_ptr<sftp::Client> client_;
  bool fsyncRefused_ = false;
};

}  // namespace core
