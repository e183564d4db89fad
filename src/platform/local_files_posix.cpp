// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/local_files.h"

namespace core {

namespace {

// Implements the local folder and file operations with POSIX calls and turns failures into a
// Status naming the operation, the path and the system's reason. The free functions work on paths,
// while LocalFile works on one descriptor held in handle_ from openSource or createTemporary until
// close() sets it to -1. Both openers empty `out` first and fill it only when a usable file is
// open. Lookups by path and by descriptor share one conversion, so their FileIdentity values can
// be compared.
Status systemError(const char* op, const std::string& path, int err) {
  return Status::error(std::string(op) + " " + path + ": " + std::strerror(err));
}

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying, so a 32-bit time_t cannot overflow; 2 s and 5 ns give
  // 2000000005.
  id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

Status checkFolder(const std::string& dir) {
  if (dir.empty()) return Status::error("no local folder is set");
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes as a folder.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::error("local folder " + dir + " does not exist");
    return systemError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Status::error("local folder " + dir + " is not a folder");
  return Status::ok();
}

Status listFolder(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  if (Status s = checkFolder(dir)) return s;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return systemError("open folder", dir, errno);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  return Status::ok();
}

EntryKind entryKind(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself. Only a link gets the second, following stat below: a link to a
  // folder counts as Folder, while one to a file or to nothing stays Link.
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Unknown;
  if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (!S_ISLNK(st.st_mode)) return EntryKind::Special;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EntryKind::Folder
                                                               : EntryKind::Link;
}

Status pathIdentity(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
  out = identityOf(st);
  return Status::ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return Status::ok();
}

LocalFile::~LocalFile() {
  (void)close();
}

Status LocalFile::openSource(const std::string& path, std::unique_ptr<LocalFile>& out,
                             EntryKind& kind) {
  out.reset();
  kind = EntryKind::RegularFile;
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO without a
  // writer from holding up the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      kind = EntryKind::Link;
      return Status::ok();
    }
    if (err == ENXIO) {  // a socket
      kind = EntryKind::Special;
      return Status::ok();
    }
    return systemError("open", path, err);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the check covers the very file that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(fd);
    return systemError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Special;
    return Status::ok();
  }
  // Reads of a regular file wait for the disk, never give EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  // A failed F_GETFL gives -1, which has every bit set and must not be written back as flags.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.reset(new LocalFile(path, fd));
  return Status::ok();
}

Status LocalFile::createTemporary(const std::string& target, std::unique_ptr<LocalFile>& out) {
  out.reset();
  for (int attempt = 0;; ++attempt) {
    std::string path;
    if (Status st = temporaryName(target, path)) return st;
    // O_EXCL refuses a name that exists, so no existing file is ever opened or overwritten here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.reset(new LocalFile(path, fd));
      return Status::ok();
    }
    // Only a taken name is tried again, with attempts 0 to 9 making ten names at most. The error
    // names the target, not the temporary path.
    if (errno != EEXIST || attempt == 9) return systemError("open", target, errno);
  }
}

Status LocalFile::read(char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fdOf(handle_), buf, size);
    if (n >= 0) {
      // May be less than `size`; 0 for a non-empty buffer means the end of the file.
      got = static_cast<std::size_t>(n);
      return Status::ok();
    }
    if (errno != EINTR) return systemError("read", path_, errno);
  }
}

Status LocalFile::write(const char* buf, std::size_t size) {
  while (size > 0) {
    // May accept only a part: if 4 of 10 bytes go out, the next round writes the other 6 from buf
    // + 4.
    const ssize_t n = ::write(fdOf(handle_), buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path_, errno);
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::ok();
}

Status LocalFile::sync() {
  if (::fsync(fdOf(handle_)) != 0) return systemError("sync", path_, errno);
  return Status::ok();
}

Status LocalFile::identity(FileIdentity& out) {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return systemError("stat", path_, errno);
  out = identityOf(st);
  return Status::ok();
}

// The answer holds only for the moment of the call, because the lease is not kept.
LocalFile::Writers LocalFile::writers() {
#if defined(F_SETLEASE) && defined(F_SETSIG)
  const int fd = fdOf(handle_);
  // A read lease is refused (EAGAIN) while any descriptor is open for writing
  // on the file. Held, it would be broken by a writer's open with a signal to
  // us: SIGIO, whose default ends the process. It is given back at once, and
  // the signal is made SIGURG, which is ignored unless a handler is set.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Writers::Unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writers::None;
  }
  // EACCES: neither the file's owner nor CAP_LEASE; EINVAL: no leases here.
  return errno == EAGAIN ? Writers::Some : Writers::Unknown;
#else
  return Writers::Unknown;
#endif
}

Status LocalFile::close() {
  if (handle_ < 0) return Status::ok();
  const int fd = fdOf(handle_);
  // Cleared before closing, so a later close() or the destructor does nothing, even after a
  // failure.
  handle_ = -1;
  // After EINTR the descriptor is gone on Linux; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return systemError("close", path_, errno);
  return Status::ok();
}

}  // namespace core
