// SPDX-License-Identifier: MIT
#pragma once

// What the upload and the download share of the files a pass keeps in
// flight: the queue that holds them in the folder's order with the lines of
// the entries between them, and the lines every pass writes. The log reads
// in the folder's order whatever order the server answers in: a line waits
// for the files before it. What a file goes through while in flight (its
// steps, its bounds, when it is finished) is the upload's or the download's.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/status.h"
#include "run/activity_log.h"
#include "setup/transfer.h"
#include "transfer/pass_context.h"

namespace core {

// The line of a file that stays where it is, for the reason it gives; the
// pass goes on: "<setup> kept '<name>': <why>".
std::string keptLine(const Transfer& tr, const std::string& name, const std::string& why);

// Logs the error that ends a pass, `prefix` before its text, unless it is a
// stop taken while waiting on a silent server (PassContext::stoppedWaiting),
// which ends the pass without a line. Gives `s`.
Status logFailure(PassContext& ctx, const char* prefix, Status s);

// The entries of a pass in flight, in the folder's order: files (of the
// pass's own type `File`) and the lines of the entries between them.
template <typename File>
class InFlight {
 public:
  explicit InFlight(ActivityLog& log) : log_(log) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Logs `text` at once when no file is in flight, otherwise once every
  // file before it has left the queue.
  void line(std::string text) {
    if (entries_.empty()) {
      log_.log(text);
    } else {
      entries_.push_back(Entry{std::move(text), std::nullopt});
    }
  }

  // Queues `file` behind every entry.
  void push(File file) {
    entries_.push_back(Entry{std::string(), std::move(file)});
    ++files_;
  }

  bool empty() const { return entries_.empty(); }
  // Entries, lines included.
  std::size_t size() const { return entries_.size(); }
  // Files only.
  std::size_t files() const { return files_; }

  // The file of entry `i`, or null where that entry is a line.
  File* at(std::size_t i) {
    std::optional<File>& file = entries_[i].file;
    return file ? &*file : nullptr;
  }
  File* front() { return at(0); }

  // Takes the front entry out: a line is logged, a file dropped.
  void pop() {
    Entry& e = entries_.front();
    if (e.file) {
      --files_;
    } else {
      log_.log(e.line);
    }
    entries_.pop_front();
  }

  // Takes the front entry, a file, out and gives it.
  File take() {
    File file = std::move(*entries_.front().file);
    entries_.pop_front();
    --files_;
    return file;
  }

  // Takes every entry out, in order: each line is logged, each file handed
  // to `each` (which may log its own line) before the entries after it.
  // The files are dropped once all are handed.
  template <typename Each>
  void drain(Each each) {
    std::deque<Entry> entries;
    entries.swap(entries_);
    files_ = 0;
    for (Entry& e : entries) {
      if (e.file) {
        each(*e.file);
      } else {
        log_.log(e.line);
      }
    }
  }

 private:
  struct Entry {
    std::string line;          // a line's text; empty for a file
    std::optional<File> file;  // the file, absent for a line
  };

  ActivityLog& log_;
  std::deque<Entry> entries_;
  std::size_t files_ = 0;
};

}  // namespace core
