// SPDX-License-Identifier: MIT
#pragma once

// SftpClient on our own SFTP layer (src/sftp): every file read or written
// with many requests in flight, bounded by kFileBytesInFlight. Error texts
// are "<operation> '<path>': <reason>", the reason in plain words.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transfer/sftp_client.h"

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
// bench/run-all.sh (docs/PERFORMANCE.md).
inline constexpr std::size_t kFilesInFlight = 64;

// SFTP channels one connection carries at most. A server holds each
// channel's sending to its own window (OpenSSH: 2 MiB), which caps one
// channel at that much per round trip; a large file spread over several
// channels moves that much per channel. Measured with bench/run-all.sh
// (docs/PERFORMANCE.md).
inline constexpr std::size_t kChannels = 4;
// Files from this size on are spread over the channels; a smaller one does
// not pay for the opens of the parts it would have.
inline constexpr std::uint64_t kSpreadFileBytes = std::uint64_t{8} << 20;
// A spread file's parts: stripes of this many bytes, one channel's after the
// other's in turn.
inline constexpr std::uint64_t kStripeBytes = std::uint64_t{1} << 20;
// A server flushes the files of one channel one after the other, each a
// wait on its disk. Once a client has written this many smaller files to be
// flushed, the next ones take the channels in turn (opened then, whatever
// the round trip), so the server's flushes run side by side; a pass of a
// few files does not pay for the opens.
inline constexpr std::size_t kFlushedFilesBeforeTurns = 16;

// Opens one more SFTP channel on the connection, gives a client on it not
// yet started; `meanwhile` keeps the channels already open moving while it
// waits. An error means the server takes no more channels.
using ChannelOpener =
    std::function<bool(const std::function<void()>& meanwhile, std::unique_ptr<sftp::Client>& out)>;

// Why the files written over a client are not flushed to the server's disk:
// the server does not name "fsync@openssh.com", or names it and refuses it.
// Either way a copy counts as made once the server accepted its close, and a
// crash of the server may still lose it.
enum class FlushMissing { NotOffered, Refused };

struct FlushState;

class PipelinedSftpClient : public SftpClient {
 public:
  // Takes over a started client. Files it opens must be destroyed before it
  // is. With `moreChannels`, a large file opens up to kChannels channels in
  // all, the first time one is met; a server that refuses one is asked for
  // no more, and files go on over those it took.
  // Files are spread only on a connection whose round trip (as the first
  // client's start measured it) is at least `spreadFrom`: below that one
  // channel's window does not hold the rate back, and more channels only
  // cost the server. Small files to be flushed take the channels in turn
  // whatever the round trip (kFlushedFilesBeforeTurns).
  explicit PipelinedSftpClient(std::unique_ptr<sftp::Client> client,
                               ChannelOpener moreChannels = {},
                               std::chrono::microseconds spreadFrom = {});
  ~PipelinedSftpClient() override;
  PipelinedSftpClient(const PipelinedSftpClient&) = delete;
  PipelinedSftpClient& operator=(const PipelinedSftpClient&) = delete;

  Status readDir(const std::string& path, std::vector<RemoteEntry>& out) override;
  Status readDirAtMost(const std::string& path, std::size_t most, std::vector<RemoteEntry>& out,
                       bool& more) override;
  Status create(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  Status open(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  // The OPEN goes out and the file is given at once; a file to be read
  // asks its attributes and first bytes along with it.
  Status startCreate(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  // A large file is spread over the channels: once the create is answered,
  // each other channel opens the file for writing, not truncating it. A
  // smaller one to be flushed goes whole over one channel, in turn.
  Status startCreateSized(const std::string& path, std::uint64_t size,
                          std::unique_ptr<SftpFile>& out) override;
  Status startOpen(const std::string& path, std::unique_ptr<SftpFile>& out) override;
  // A small file's first bytes and its end are asked together.
  Status startOpenSized(const std::string& path, std::uint64_t size,
                        std::unique_ptr<SftpFile>& out) override;
  Status stat(const std::string& path, RemoteAttributes& out) override;
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool supportsPosixRename() const override;
  bool connectionLost() const override;
  // The server named "fsync@openssh.com" among its extensions and has not
  // refused it.
  bool supportsFsync() const override;
  // `tell` hears at most once per client that files written are not flushed
  // to disk: as the first file to be written is created on a server without
  // the extension, or as the server first refuses the flush (before that
  // file counts as written). A client that only reads never tells.
  void onFlushMissing(std::function<void(FlushMissing)> tell);
  // kFilesInFlight, or fewer where the server's limits allow fewer handles.
  std::size_t filesInFlight() const override;
  std::unique_ptr<SftpRequest> startStat(const std::string& path) override;
  std::unique_ptr<SftpRequest> startRemove(const std::string& path) override;
  // A stat, removal or rename of a file created over another channel than
  // the first goes over that channel, behind the file's own requests.
  std::unique_ptr<SftpRequest> startRename(const std::string& from, const std::string& to) override;

 private:
  Status openFile(const std::string& path, std::uint32_t pflags, std::unique_ptr<SftpFile>& out);
  // The started clients a file of `size` bytes is spread over, the first
  // one always first; more channels are opened the first time a large file
  // asks for them.
  std::vector<sftp::Client*> channelsFor(std::uint64_t size);
  // Opens channels up to kChannels, unless the server refused one.
  void openMoreChannels();
  // The started clients that have not failed, the first one first.
  std::vector<sftp::Client*> healthyChannels() const;
  // The channel the next file of under kSpreadFileBytes goes over.
  sftp::Client& channelForSmallFile();
  // Tells a server without the flush, once, as a file to be written is made.
  void creatingForWrite();
  // The channel `path` was created over (the first when not known); with
  // `forget`, it is not remembered any more.
  sftp::Client& channelOf(const std::string& path, bool forget);

  std::unique_ptr<sftp::Client> client_;
  std::unique_ptr<FlushState> flush_;  // shared by reference with the files
  std::vector<std::unique_ptr<sftp::Client>> more_;
  std::vector<sftp::Client*> group_;  // client_ and more_, waiting on one socket
  ChannelOpener opener_;
  std::chrono::microseconds spreadFrom_;
  std::function<std::vector<sftp::Client*>(std::uint64_t)> spreadOver_;  // channelsFor
  std::size_t smallFlushedFiles_ = 0;               // small files created to be flushed so far
  std::map<std::string, sftp::Client*> createdOn_;  // files created over another channel
};

}  // namespace core
