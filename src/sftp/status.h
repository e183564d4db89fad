// SPDX-License-Identifier: MIT
#pragma once

// The outcome of an SFTP operation: success, or a status code (the server's,
// or SSH_FX_CONNECTION_LOST / SSH_FX_BAD_MESSAGE made by the client) with a
// reason in plain words. The caller adds what was done to which path.

#include <cstdint>
#include <string>
#include <utility>

#include "base/status.h"
#include "sftp/protocol.h"

namespace sftp {

// The one status type of every layer; an SFTP error has Code::Sftp and the
// protocol's number in sftpCode().
using Status = base::Status;

}  // namespace sftp
