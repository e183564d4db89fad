// SPDX-License-Identifier: MIT
// The SFTP reply parser on arbitrary bytes: every packet body a server could
// send, as the reply to a request and as the answer to INIT, and the limits
// answer. A parse that succeeds must describe only bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sftp/protocol.h"
#include "sftp/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sftp::Reply reply;
  std::string why;
  if (sftp::parseReply(data, size, reply, why)) {
    std::size_t described = reply.handle.size() + reply.data.size() + reply.statusMessage.size();
    for (const sftp::NameEntry& e : reply.names) described += e.name.size() + e.longName.size();
    if (described > size) std::abort();
    if (reply.type == sftp::SSH_FXP_EXTENDED_REPLY) {
      sftp::ServerLimits limits;
      (void)sftp::parseLimits(reply.data, limits);
    }
  } else if (why.empty()) {
    std::abort();  // a refusal always says why
  }
  sftp::VersionInfo version;
  (void)sftp::parseVersion(data, size, version, why);
  return 0;
}
