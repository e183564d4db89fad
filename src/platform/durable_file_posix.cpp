// SPDX-License-Identifier: MIT
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {

namespace {

// Puts whole files in place by writing and syncing a temporary copy, renaming it over the target
// and then syncing the folder; it also holds a flock() on a lock file for as long as the lock
// object lives. Single replacements end in the batch rename, so both share one order of steps.
// That order gives the durability: the data is synced before the name points to it, and the folder
// is synced before success is reported.
Error writeAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(what, errno);
    }
    // write() may take fewer bytes than offered: if 4096 of 10000 go, the loop carries on with the
    // other 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error::none();
}

Error ioError(std::string_view what, int err) {
  return Error(Error::Code::Io, std::string(what) + ": " + std::generic_category().message(err));
}

}  // namespace

const bool kReplacesOpenFiles = true;

Error syncFolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "hosts" has an empty parent, which stands for the working folder.
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ioError("open " + folder, errno);
  const int rc = ::fsync(fd);
  // Kept before close(), which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return ioError("sync " + folder, err);
  return Error::none();
}

Error replaceFileDurably(const std::string& path, std::string_view content) {
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  // mkostemp creates with O_EXCL and mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("can not create a temporary file beside " + path, errno);
  const std::string tmp(name.data());
  Error err = writeAll(fd, content, "can not write " + tmp);
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno("can not sync " + tmp, errno);
  if (::close(fd) != 0 && !err) err = Error::fromErrno("can not write " + tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  err = replaceFile(tmp, path);
  // A failed rename leaves the temporary file to remove; after a failed folder sync its name is
  // already gone.
  if (err && ::access(tmp.c_str(), F_OK) == 0) ::unlink(tmp.c_str());
  return err;
}

Error replaceFile(const std::string& temp, const std::string& target) {
  MovesDone done = replaceFiles({{temp, target}});
  return done.renameError ? done.renameError : done.syncError;
}

MovesDone replaceFiles(const std::vector<FileMove>& moves) {
  if (beforeReplaceForTesting) beforeReplaceForTesting();
  MovesDone done;
  for (const FileMove& m : moves) {
    if (::rename(m.temp.c_str(), m.target.c_str()) != 0) {
      done.renameError = ioError("rename " + m.temp + " to " + m.target, errno);
      break;
    }
    ++done.renamed;
  }
  // One sync serves the whole batch, so the moves must share the first target's folder. It also
  // runs when a later rename failed, for the moves already in place.
  if (done.renamed > 0) done.syncError = syncFolderOf(moves.front().target);
  return done;
}

FileLock::~FileLock() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));  // closing releases the lock
}

Error FileLock::acquire(const std::string& lockPath) {
  // A second open and flock() here would wait without end for the lock this object already holds.
  if (held()) return Error::failure("the lock " + lockPath + " is already held");
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("can not open the lock file " + lockPath, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("can not lock " + lockPath, err);
  }
  handle_ = fd;
  return Error::none();
}

}  // namespace platform
