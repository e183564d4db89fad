// SPDX-License-Identifier: MIT
#pragma once

// What a transfer pass shares with its run: the activity log it writes its
// lines to and the stop queue it takes signals from between two files.

#include <cstddef>

namespace core {

// Bytes handed to the SFTP client per read or write call. The client keeps
// requests of at most 32768 bytes in flight for the whole call, so a large
// call is what makes a copy bound by bandwidth rather than by round trips.
inline constexpr std::size_t kCopyChunk = std::size_t{1} << 22;

class ActivityLog;
class StopQueue;

struct PassContext {
  ActivityLog& log;
  StopQueue& stop;
};

}  // namespace core
