// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_lock.h"

namespace platform {

Error RunLock::acquire(const std::string& dataFile, std::unique_ptr<RunLock>& out, bool& busy) {
  out.reset();
  busy = false;
  const std::string path = dataFile + kRunLockSuffix;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  // flock, not fcntl: its locks belong to the open file, so a second
  // acquire in the same process is refused as well, and closing any other
  // descriptor of the file does not drop it.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      busy = true;
      return Error::none();
    }
    return Error::fromErrno("lock " + path, err);
  }
  out.reset(new RunLock(fd));
  return Error::none();
}

RunLock::~RunLock() {
  ::close(static_cast<int>(handle_));
}

}  // namespace platform
