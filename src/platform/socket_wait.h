// SPDX-License-Identifier: MIT
#pragma once

// Waiting on the SSH connection's socket, by platform.

#include <chrono>
#include <cstdint>

namespace sftp {

// Sleeps until `socket` is readable (or writable, when `forWrite`), or
// `limit` passed. False on time-out; true also on an error state, which the
// next read or write then reports.
bool waitOnSocket(std::intptr_t socket, bool forWrite, std::chrono::milliseconds limit);

// True when `socket` takes a small write whole at once: it has room past the
// system's low-water mark, and is in no error state.
bool socketHasRoom(std::intptr_t socket);

}  // namespace sftp
