// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/store_file.h"

namespace platform::store {
namespace {

// Owner read and write only: the data file holds login data.
constexpr mode_t kFileMode = 0600;

// Opening retries this often when a compaction keeps replacing the file
// between our open and our lock.
constexpr int kOpenAttempts = 50;

Error ioError(std::string_view what, int err) {
  return Error(Error::Code::Io, std::string(what) + ": " + std::strerror(err));
}

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
}

int retryFlock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Error File::openData(const std::string& path, std::unique_ptr<File>& out) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return ioError("open " + path, errno);
    if (retryFlock(fd, LOCK_SH) < 0) {
      int err = errno;
      ::close(fd);
      return ioError("lock " + path, err);
    }
    // A compaction holds the lock exclusively while it renames its copy over
    // the data file; when we got the lock on the file it replaced, the path
    // names another file now, and that is the one to open.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      out.reset(new File(fd));
      return Error::none();
    }
    ::close(fd);
  }
  return Error(Error::Code::Io, "open " + path + ": the file keeps being replaced");
}

Error File::create(const std::string& path, bool exclusive, std::unique_ptr<File>& out) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) return ioError("create " + path, errno);
  out.reset(new File(fd));
  return Error::none();
}

Error File::openExisting(const std::string& path, std::unique_ptr<File>& out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return ioError("open " + path, errno);
  out.reset(new File(fd));
  return Error::none();
}

File::~File() {
  (void)close();
}

Error File::append(std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fdOf(handle_), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return Error::none();
}

Error File::readAt(std::int64_t offset, char* buf, std::size_t n, std::size_t& got) const {
  got = 0;
  while (got < n) {
    ssize_t r = ::pread(fdOf(handle_), buf + got, n - got, static_cast<off_t>(offset) + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ioError("read", errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return Error::none();
}

Error File::size(std::int64_t& out) const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) < 0) return ioError("stat", errno);
  out = st.st_size;
  return Error::none();
}

Error File::truncate(std::int64_t length) {
  if (::ftruncate(fdOf(handle_), static_cast<off_t>(length)) < 0) return ioError("truncate", errno);
  return Error::none();
}

Error File::sync() {
  if (::fsync(fdOf(handle_)) < 0) return ioError("sync", errno);
  return Error::none();
}

Error File::close() {
  if (handle_ < 0) return Error::none();
  int fd = fdOf(handle_);
  handle_ = -1;
  // Closing drops the advisory lock with the descriptor.
  if (::close(fd) < 0) return ioError("close", errno);
  return Error::none();
}

Error File::lockExclusive() {
  if (retryFlock(fdOf(handle_), LOCK_EX | LOCK_NB) == 0) return Error::none();
  int err = errno;
  // A refused conversion may already have dropped our shared lock.
  retryFlock(fdOf(handle_), LOCK_SH);
  if (err == EWOULDBLOCK) return Error(Error::Code::InUse, kInUseText);
  return ioError("lock", err);
}

Error File::lockShared() {
  if (retryFlock(fdOf(handle_), LOCK_SH) < 0) return ioError("lock", errno);
  return Error::none();
}

// The data file's own lock lasts across the rename: a store that waits for
// it finds the new file (openData).
Error ReplaceLock::acquire(const std::string&, std::unique_ptr<ReplaceLock>& out) {
  out.reset(new ReplaceLock());
  return Error::none();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return ioError("remove " + path, errno);
  return Error::none();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace platform::store
