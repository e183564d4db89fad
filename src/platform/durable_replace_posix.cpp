// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/durable_replace.h"

namespace platform {

// Renames a finished copy over its target, then syncs the target's folder so that the new name
// survives a crash.
Error replaceFile(const std::string& temp, const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return Error::fromErrno("rename " + temp + " to " + target, errno);
  const std::string::size_type slash = target.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/in/a.txt" gives "/in".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + folder, errno);
  const int rc = ::fsync(fd);
  // Kept before close(), which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::fromErrno("sync " + folder, err);
  return Error::none();
}

}  // namespace platform
