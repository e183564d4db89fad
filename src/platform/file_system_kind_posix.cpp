// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_system_kind.h"
#include "platform/file_system_kind_mounts.h"

namespace platform {

namespace {

std::string readMountInfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

FileSystemKind fileSystemKind(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return FileSystemKind::Unknown;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return FileSystemKind::Unknown;
  const auto magic = static_cast<std::uint64_t>(fs.f_type);
  if (mounts::isNetworkMagic(magic)) return FileSystemKind::Network;

  // The magic number tells FUSE mounts apart from nothing; their type name
  // (fuse.sshfs, fuse.rclone, fuseblk...) is in the mount table. Other file
  // systems are looked up too, for network ones the kernel reports by name
  // only; a device the table does not list (btrfs subvolumes) keeps the
  // magic number's answer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileSystemKind::Unknown;
  const std::string type =
      mounts::mountTypeOfDevice(readMountInfo(), major(st.st_dev), minor(st.st_dev));
  if (!type.empty()) return mounts::kindOfMountType(type);
  return magic == mounts::kFuseMagic ? FileSystemKind::Unknown : FileSystemKind::Local;
}

bool isLocalFolder(const std::string& path) {
  // A relative path depends on the folder the program happens to start in, so
  // it is never taken as a local folder.
  if (path.empty() || path.front() != '/') return false;
  return fileSystemKind(path) == FileSystemKind::Local;
}

}  // namespace platform
