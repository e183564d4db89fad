// SPDX-License-Identifier: MIT
#pragma once

// How a Linux mount is told to be a network one: by the statfs magic number
// where the kernel has a file system of its own for it, by the type name in
// /proc/self/mountinfo for FUSE mounts (whose magic is the same for sshfs and
// for a local ntfs-3g disk). Kept apart from the system calls so the rules can
// be tested on any machine.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_system_kind.h"

namespace platform::mounts {

inline constexpr std::uint64_t kFuseMagic = 0x65735546;

// statfs f_type values of kernel file systems whose data lives on another host.
inline constexpr std::array<std::uint64_t, 14> kNetworkMagics = {
    0x6969,      // NFS
    0x517B,      // SMB (smbfs)
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2/SMB3
    0x564C,      // NCP (NetWare)
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // kAFS
    0x00C36400,  // Ceph
    0x01021997,  // 9p (v9fs)
    0x73757245,  // Coda
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
    0x20030528,  // OrangeFS / PVFS2
    0x19830326,  // FhGFS / BeeGFS
};

inline bool isNetworkMagic(std::uint64_t magic) {
  for (std::uint64_t m : kNetworkMagics) {
    if (m == magic) return true;
  }
  return false;
}

// Type names as mountinfo lists them. FUSE mounts appear as "fuse.<subtype>"
// (or plain "fuse"/"fuseblk"); only the subtypes below reach another host.
inline FileSystemKind kindOfMountType(std::string_view type) {
  static constexpr std::array<std::string_view, 17> kNetworkTypes = {
      "nfs",  "nfs4",   "cifs", "smb3",      "smbfs",    "ncpfs", "afs",    "ceph",  "9p",
      "coda", "lustre", "gpfs", "glusterfs", "orangefs", "pvfs2", "beegfs", "davfs",
  };
  static constexpr std::array<std::string_view, 19> kNetworkFuseSubtypes = {
      "sshfs",    "rclone",     "s3fs",      "gcsfuse",  "glusterfs", "ceph-fuse", "cephfs",
      "smbnetfs", "curlftpfs",  "davfs2",    "goofys",   "blobfuse",  "blobfuse2", "juicefs",
      "mfs",      "gvfsd-fuse", "httpdirfs", "afpfs-ng", "seaweedfs",
  };
  for (std::string_view t : kNetworkTypes) {
    if (type == t) return FileSystemKind::Network;
  }
  constexpr std::string_view kFusePrefix = "fuse.";
  if (type.starts_with(kFusePrefix)) {
    std::string_view subtype = type.substr(kFusePrefix.size());
    for (std::string_view t : kNetworkFuseSubtypes) {
      if (subtype == t) return FileSystemKind::Network;
    }
  }
  return FileSystemKind::Local;
}

// The type name of the mount whose device is major:minor, taken from the text
// of /proc/self/mountinfo; empty when no line names that device. A line reads
//   36 35 98:0 /root /mnt rw,noatime master:1 - ext4 /dev/sda1 rw
// with any number of optional fields before the lone "-".
inline std::string mountTypeOfDevice(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string device = std::to_string(major) + ":" + std::to_string(minor);
  while (!mountinfo.empty()) {
    std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);

    int field = 0;
    bool deviceMatches = false;
    bool afterSeparator = false;
    while (!line.empty()) {
      std::size_t space = line.find(' ');
      std::string_view word = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      if (word.empty()) continue;
      if (afterSeparator) {
        if (deviceMatches) return std::string(word);
        break;
      }
      if (field == 2) {
        deviceMatches = word == device;
        if (!deviceMatches) break;
      } else if (field >= 6 && word == "-") {
        afterSeparator = true;
      }
      ++field;
    }
  }
  return {};
}

}  // namespace platform::mounts
