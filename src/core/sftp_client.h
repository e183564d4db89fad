// SPDX-License-Identifier: MIT
#pragma once

// The SFTP operations the upload and the download need, behind an interface
// of our own so that the passes run the same on libssh2 and on a test fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

namespace core {

struct RemoteAttributes {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch, as the server reports it
  bool isDir = false;
  bool isLink = false;
  bool isSpecial = false;  // a FIFO, socket or device; false when the server gave no type
};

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
  // Releases the server's handle and reports whether the server accepted it.
  virtual Status close() = 0;
};

class SftpClient {
 public:
  virtual ~SftpClient() = default;
  // Every entry but "." and "..", in the server's order.
  virtual Status readDir(const std::string& path, std::vector<RemoteEntry>& out) = 0;
  // Opens for reading and writing, creating or truncating.
  virtual Status create(const std::string& path, std::unique_ptr<SftpFile>& out) = 0;
  // Opens for reading only.
  virtual Status open(const std::string& path, std::unique_ptr<SftpFile>& out) = 0;
  virtual Status stat(const std::string& path, RemoteAttributes& out) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Whether the server offers the "fsync@openssh.com" extension.
  virtual bool supportsFsync() const = 0;
};

}  // namespace core
