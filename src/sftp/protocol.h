// SPDX-License-Identifier: MIT
#pragma once

// SFTP version 3 on the wire: message types, status codes, open flags and
// attribute flags, shared by the request encoder and the reply parser. The
// names are the protocol's own, so the code reads against its tables.

#include <cstdint>

namespace sftp {

inline constexpr std::uint32_t SFTP_VERSION = 3;

// Message types.
inline constexpr std::uint8_t SSH_FXP_INIT = 1;
inline constexpr std::uint8_t SSH_FXP_VERSION = 2;
inline constexpr std::uint8_t SSH_FXP_OPEN = 3;
inline constexpr std::uint8_t SSH_FXP_CLOSE = 4;
inline constexpr std::uint8_t SSH_FXP_READ = 5;
inline constexpr std::uint8_t SSH_FXP_WRITE = 6;
inline constexpr std::uint8_t SSH_FXP_LSTAT = 7;
inline constexpr std::uint8_t SSH_FXP_FSTAT = 8;
inline constexpr std::uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr std::uint8_t SSH_FXP_READDIR = 12;
inline constexpr std::uint8_t SSH_FXP_REMOVE = 13;
inline constexpr std::uint8_t SSH_FXP_STAT = 17;
inline constexpr std::uint8_t SSH_FXP_RENAME = 18;
inline constexpr std::uint8_t SSH_FXP_STATUS = 101;
inline constexpr std::uint8_t SSH_FXP_HANDLE = 102;
inline constexpr std::uint8_t SSH_FXP_DATA = 103;
inline constexpr std::uint8_t SSH_FXP_NAME = 104;
inline constexpr std::uint8_t SSH_FXP_ATTRS = 105;
inline constexpr std::uint8_t SSH_FXP_EXTENDED = 200;
inline constexpr std::uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Status codes. NO_CONNECTION and CONNECTION_LOST never come from a server:
// the client gives them to requests it can no longer send or hear back from.
inline constexpr std::uint32_t SSH_FX_OK = 0;
inline constexpr std::uint32_t SSH_FX_EOF = 1;
inline constexpr std::uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr std::uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr std::uint32_t SSH_FX_FAILURE = 4;
inline constexpr std::uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr std::uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr std::uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr std::uint32_t SSH_FX_OP_UNSUPPORTED = 8;
// Given by the client alone, to the requests of a connection it stopped
// waiting on because its user asked it to stop; outside the codes any
// version of the protocol defines.
inline constexpr std::uint32_t STOPPED_BY_CLIENT = 0x7fffff01;

// Open flags (pflags of SSH_FXP_OPEN).
inline constexpr std::uint32_t SSH_FXF_READ = 0x01;
inline constexpr std::uint32_t SSH_FXF_WRITE = 0x02;
inline constexpr std::uint32_t SSH_FXF_APPEND = 0x04;
inline constexpr std::uint32_t SSH_FXF_CREAT = 0x08;
inline constexpr std::uint32_t SSH_FXF_TRUNC = 0x10;
inline constexpr std::uint32_t SSH_FXF_EXCL = 0x20;

// Attribute flags: which fields follow, in this order.
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_SIZE = 0x01;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x02;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x04;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x08;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// File type bits of the permissions field (POSIX st_mode).
inline constexpr std::uint32_t S_IFMT_BITS = 0170000;
inline constexpr std::uint32_t S_IFREG_BITS = 0100000;
inline constexpr std::uint32_t S_IFDIR_BITS = 0040000;
inline constexpr std::uint32_t S_IFLNK_BITS = 0120000;

// OpenSSH's extensions (its PROTOCOL file, section 4), named in VERSION.
inline constexpr const char* EXT_FSYNC = "fsync@openssh.com";
inline constexpr const char* EXT_POSIX_RENAME = "posix-rename@openssh.com";
inline constexpr const char* EXT_LIMITS = "limits@openssh.com";

// Plain words for a status code, shown to the user after the operation and
// path; null for a code this version does not define.
inline const char* statusText(std::uint32_t code) {
  switch (code) {
    case SSH_FX_OK:
      return "success";
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
      return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "the server reported a failure";
    case SSH_FX_BAD_MESSAGE:
      return "the server did not understand the request";
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation not supported by the server";
    default:
      return nullptr;
  }
}

}  // namespace sftp
