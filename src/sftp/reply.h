// SPDX-License-Identifier: MIT
#pragma once

// What a server sends: the VERSION answer to INIT and the replies to
// requests, parsed from one packet body (the type byte onwards, the length
// already taken off). A parse either fills everything or fails as a whole,
// with a reason; bytes after the last field are ignored, as servers of later
// versions may add fields there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sftp {

struct Attributes {
  std::uint32_t flags = 0;  // SSH_FILEXFER_ATTR_*: which fields below were sent
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t permissions = 0;
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;

  bool isDir() const;
  bool isLink() const;
  // A FIFO, socket or device: a type is given and it is none of file,
  // folder or link.
  bool isSpecial() const;
};

struct NameEntry {
  std::string name;
  std::string longName;
  Attributes attrs;
};

struct Reply {
  std::uint8_t type = 0;  // SSH_FXP_STATUS, _HANDLE, _DATA, _NAME, _ATTRS or _EXTENDED_REPLY
  std::uint32_t id = 0;
  std::uint32_t statusCode = 0;  // STATUS
  std::string statusMessage;     // STATUS: the server's own text, not shown
  std::string handle;            // HANDLE
  std::string data;              // DATA, and EXTENDED_REPLY: the bytes after the id
  std::vector<NameEntry> names;  // NAME
  Attributes attrs;              // ATTRS
  // Made by the client, not sent by the server: a STATUS for a request that
  // can no longer be answered; statusMessage then holds the reason to show.
  bool fromClient = false;
};

struct VersionInfo {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, data
};

// The answer of limits@openssh.com; 0 in a field means "no limit given".
struct ServerLimits {
  std::uint64_t maxPacketLength = 0;
  std::uint64_t maxReadLength = 0;
  std::uint64_t maxWriteLength = 0;
  std::uint64_t maxOpenHandles = 0;
};

bool parseReply(const std::uint8_t* body, std::size_t size, Reply& out, std::string& why);
bool parseVersion(const std::uint8_t* body, std::size_t size, VersionInfo& out, std::string& why);
bool parseLimits(std::string_view data, ServerLimits& out);

}  // namespace sftp
