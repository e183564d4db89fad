// SPDX-License-Identifier: MIT
#pragma once

// When a source has rested long enough to be moved, judged without trusting
// that the clock which stamped its modification time agrees with ours: a
// source counts as settled once two looks at least the settle time apart,
// measured on our own monotonic clock, saw it unchanged. A device with a
// wrong clock, an unpacked archive or a server whose clock is behind can give
// any modification time; only its changing tells us that someone still
// writes the file.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace core {

class StopQueue;

using SettleClock = std::chrono::steady_clock;

// What one look at a source saw.
struct SourceLook {
  std::uint64_t size = 0;
  bool hasMtime = true;
  std::int64_t mtimeNs = 0;  // as the source's side stamped it; 0 without hasMtime
  std::uint64_t device = 0;  // the file's identity where its side gives one, else 0
  std::uint64_t inode = 0;

  // Whether `other` saw the source unchanged, as far as what both looks saw
  // can tell: a server may give the modification time in one answer (an
  // fstat) and leave it out of another (its listing).
  bool sameAs(const SourceLook& other) const {
    return size == other.size && device == other.device && inode == other.inode &&
           (!hasMtime || !other.hasMtime || mtimeNs == other.mtimeNs);
  }
};

// The first look at each source of one folder that has been seen unchanged
// since, by name, with the time of that look.
class SettleTracker {
 public:
  enum class Verdict {
    Settled,  // an earlier look at least the settle time before saw the same
    Watched,  // first seen, or seen unchanged for less than the settle time
    Changed,  // differs from what the last look saw; watched from now on
  };
  struct Judgement {
    Verdict verdict = Verdict::Settled;
    // When a look that still sees the same would find it settled.
    SettleClock::time_point settlesAt{};
  };

  // Judges `look`, seen at `at`, against what earlier looks at `name` saw.
  // A source not settled is remembered from this look on, unless the look
  // saw the same as the one before, whose time then stands. A settle time of
  // zero or less settles every source at once.
  Judgement look(const std::string& name, const SourceLook& look, SettleClock::time_point at,
                 std::chrono::nanoseconds settle);

  // A source that was moved: a new file under its name starts afresh, even
  // where its attributes look the same.
  void forget(const std::string& name);

  // Called at the start of each pass over the folder: a source that no look
  // of the previous pass saw is gone, and is forgotten.
  void startPass();

  std::size_t size() const { return firsts_.size(); }

 private:
  struct First {
    SourceLook look;
    SettleClock::time_point at;
    std::uint64_t pass = 0;  // the last pass that looked at it
  };
  std::map<std::string, First> firsts_;
  std::uint64_t pass_ = 0;
};

// The trackers of one run, so that a look taken by one pass serves the next:
// one per setup and direction, for as long as the run lasts.
class SettleMemory {
 public:
  SettleTracker& folder(const std::string& key) { return folders_[key]; }

 private:
  std::map<std::string, SettleTracker> folders_;
};

// Waits until `until` on the monotonic clock, for the second look at sources
// that need one. A stop signal that arrives meanwhile is taken and ends the
// wait: gives true then, false once the time has come.
bool waitForSecondLook(StopQueue& stop, SettleClock::time_point until);

// The settle time as a user reads it: "10 seconds", "1500 milliseconds".
std::string spokenSettle(std::chrono::milliseconds settle);

}  // namespace core
