// SPDX-License-Identifier: MIT
#pragma once

// What a transfer pass shares with its run: the activity log it writes its
// lines to, the stop queue it takes signals from between two files, the
// times a source must rest before it is moved and the looks at sources that
// judge it, and the meter its copy loops report their progress to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "run/stop_queue.h"
#include "transfer/progress_meter.h"
#include "transfer/settle.h"

namespace core {

// Bytes handed to the SFTP client per read or write call. The client keeps
// requests of at most 32768 bytes in flight for the whole call, so a large
// call is what makes a copy bound by bandwidth rather than by round trips.
inline constexpr std::size_t kCopyChunk = std::size_t{1} << 22;

// Entries one pass lists of a remote folder at most. A folder without end
// (a broken server's) must not take the memory of the machine, and a folder
// of millions must not be held whole before its first file moves: 100,000
// entries take some 20 MB, and a pass that moved them finds the rest at the
// next pass.
inline constexpr std::size_t kMostListed = 100000;

class ActivityLog;

// How long a source must have stayed unchanged before a pass moves it, and
// how a download uses the local disk.
struct PassOptions {
  // Upload: a producer that opens, appends and closes its file once per
  // piece holds no handle between pieces, and appends every second or two.
  // A file whose modification time lies within this before our clock is
  // kept for a later pass; one whose time is ahead of our clock is watched
  // this long, on our monotonic clock, before it moves.
  std::chrono::milliseconds localSettle{std::chrono::seconds{2}};
  // Download, always: nothing tells whether the server's side still writes
  // a file, and the server's clock may be anywhere, so every remote file is
  // watched this long and moves only if it did not change meanwhile. The
  // watch starts at the listing or in an earlier pass of the same run; a
  // pass waits at most this long, once, for the files that need it.
  std::chrono::milliseconds remoteSettle{std::chrono::seconds{10}};
  // Download: disk jobs (flushing a copy, renaming copies into place) run at
  // once on worker threads, while the pass goes on copying. With eight,
  // 2,000 files of 4 KiB moved on loopback in under half the time the
  // flushes took one after the other; four and sixteen did worse
  // (bench/run-all.sh). 0 runs each job where it is asked, before the pass
  // goes on: the order of every step then follows from the server's
  // answers alone, which tests of that order need.
  std::size_t diskWorkers = 8;
};

struct PassContext {
  // Without a meter the pass reports no progress.
  PassContext(ActivityLog& log, StopQueue& stop, PassOptions options = {},
              ProgressMeter* progress = nullptr)
      : log(log), stop(stop), options(options), progress(progress) {}

  // The copy of `file` of `setup` has `done` of `total` bytes; see
  // ProgressMeter::report.
  void reportProgress(const std::string& setup, const std::string& file, std::uint64_t done,
                      std::uint64_t total) {
    if (progress != nullptr) progress->report(setup, file, done, total);
  }

  // Whether `s` is the error of an SFTP client that gave up waiting on a
  // silent server because a stop was asked (SftpClient gives kStopping
  // then). The pass ends as at a stop check: it takes one signal, logs
  // nothing and gives kStopping; the files in flight are abandoned, their
  // sources kept.
  bool stoppedWaiting(const Status& s) {
    if (s.message() != kStopping) return false;
    (void)stop.tryTake();
    return true;
  }

  ActivityLog& log;
  StopQueue& stop;
  PassOptions options;
  ProgressMeter* progress;
  // The looks at sources of every pass made with this context: a run keeps
  // one context for all its passes, so a look taken by one serves the next.
  SettleMemory settleMemory;
};

}  // namespace core
