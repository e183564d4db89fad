// SPDX-License-Identifier: MIT
#include "app/run_output.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "run/run_status_text.h"

namespace app {
namespace {

// Characters, not bytes: a UTF-8 sequence counts once.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `text` cut to `columns` characters, never inside a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t columns) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == columns) {
      return text.substr(0, i);
    }
  }
  return text;
}

// Whether the activity line `line` reports a failure: its message, after the
// time stamp ("YYYY-MM-DD HH:MM:SS[.f] +HHMM ZONE "), begins with "Error".
bool isErrorLine(std::string_view line) {
  std::size_t at = 0;
  for (int blanks = 0; blanks < 4; ++blanks) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return line.substr(at).starts_with("Error");
}

void writeError(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

struct RunOutput::State {
  State(bool statusLine, bool errorsToStderr)
      : statusLine(statusLine), errorsToStderr(errorsToStderr) {}

  std::mutex mutex;
  std::condition_variable queued;   // lines to write
  std::condition_variable settled;  // all written, the output ended, or the wait was limited
  std::string pending;              // guarded by mutex: lines not yet handed to the writer
  std::string pendingErrors;        // guarded by mutex: the error lines among them
  bool writing = false;             // guarded by mutex: the writer holds lines
  bool ended = false;               // guarded by mutex
  std::function<void()> onEnd;      // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> waitLimit;  // guarded by mutex
  const bool statusLine;
  const bool errorsToStderr;
  std::string status;          // guarded by mutex: the line to show; empty: none
  bool statusChanged = false;  // guarded by mutex
  std::string setupText;       // guarded by mutex: "Running <name>" of the current setup
  // Guarded by mutex: the status shows a file whose every byte is done; the
  // file's own activity line comes next and makes this history.
  bool fileDone = false;
  // Guarded by mutex: the status counts down to this pass; the writer redraws
  // it every second.
  std::optional<std::chrono::system_clock::time_point> nextPassAt;
  std::size_t shown = 0;  // writer only: characters of the status line on the screen

  // Queues `text` as the status line (empty: wipe it); `done` marks a
  // finished file, `at` a countdown to that time.
  void setStatus(std::string text, bool done = false,
                 std::optional<std::chrono::system_clock::time_point> at = {}) {
    if (!statusLine) return;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      status = std::move(text);
      statusChanged = true;
      fileDone = done;
      nextPassAt = at;
    }
    queued.notify_one();
  }

  // Called with the mutex held, by the writer: the countdown's text now.
  // The count stops at " (in 0:00)".
  void tickCountdown() {
    const auto now = std::chrono::system_clock::now();
    status = core::nextPassText(*nextPassAt) + core::countdownText(*nextPassAt, now);
    statusChanged = true;
    if (now >= *nextPassAt) nextPassAt.reset();
  }

  // How long the writer may sleep before the countdown's text changes: to
  // just past the next whole second before the pass.
  std::chrono::nanoseconds untilNextTick() const {
    using namespace std::chrono;
    const nanoseconds left = *nextPassAt - system_clock::now();
    const nanoseconds step = left > nanoseconds::zero() ? left % seconds(1) : nanoseconds::zero();
    return step + milliseconds(5);
  }

  void showStatus(const std::string& text) {
    // One column short of the width: a line that fills the terminal would
    // wrap, and "\r" would then rewrite only its second half.
    const int columns = platform::stderrColumns();
    const std::string_view fitted =
        columns > 1 ? cut(text, static_cast<std::size_t>(columns - 1)) : std::string_view(text);
    const std::size_t w = width(fitted);
    std::string out = "\r";
    out += fitted;
    if (w < shown) out.append(shown - w, ' ');
    writeError(out);
    shown = w;
  }
  void wipeStatus() {
    if (shown == 0) return;
    writeError("\r" + std::string(shown, ' ') + "\r");
    shown = 0;
  }

  void writeLoop() {
    for (;;) {
      std::string batch;
      std::string errors;
      std::optional<std::string> newStatus;
      {
        std::unique_lock lock(mutex);
        const auto ready = [this] { return !pending.empty() || statusChanged; };
        if (!nextPassAt) {
          queued.wait(lock, ready);
        } else if (!queued.wait_for(lock, untilNextTick(), ready)) {
          tickCountdown();
        }
        batch.swap(pending);
        errors.swap(pendingErrors);
        if (statusChanged) newStatus = status;
        statusChanged = false;
        writing = true;
      }
      if (batch.empty()) {
        if (newStatus->empty()) {
          wipeStatus();
        } else {
          showStatus(*newStatus);
        }
        {
          std::lock_guard lock(mutex);
          writing = false;
        }
        settled.notify_all();
        continue;
      }
      // No lock is held here: this is the one place that may wait for the reader.
      const std::size_t wiped = shown;
      wipeStatus();
      platform::OutputEnd end = platform::OutputEnd::None;
      const platform::Error err = platform::writeStandardOutput(batch, end);
      if (!errors.empty()) writeError(errors);
      if (!err && (newStatus || wiped > 0)) {
        std::string again;
        {
          std::lock_guard lock(mutex);
          again = status;
        }
        if (!again.empty()) showStatus(again);
      }
      std::function<void()> call;
      {
        std::lock_guard lock(mutex);
        writing = false;
        if (err) {
          ended = true;
          pending.clear();
          pendingErrors.clear();
          call = std::move(onEnd);
        }
      }
      settled.notify_all();
      if (err) {
        wipeStatus();
        std::fprintf(stderr, "quorbelix-run: %s; the run ends\n",
                     end == platform::OutputEnd::Closed ? "standard output was closed"
                                                        : err.message().c_str());
        if (call) call();
        return;
      }
    }
  }
};

RunOutput::RunOutput(bool statusLine, bool errorsToStderr)
    : state_(std::make_shared<State>(statusLine, errorsToStderr)) {
  std::thread([state = state_] { state->writeLoop(); }).detach();
}

void RunOutput::appendLog(const std::string& line) {
  std::string_view text = line;
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->pending.append(text);
    state_->pending += '\n';
    // A finished file's line: the status goes back to the setup, instead of
    // the file's last progress being drawn again under its own line.
    if (state_->fileDone) {
      state_->fileDone = false;
      state_->status = state_->setupText;
      state_->statusChanged = true;
    }
    if (state_->errorsToStderr && isErrorLine(text)) {
      state_->pendingErrors.append(text);
      state_->pendingErrors += '\n';
    }
  }
  state_->queued.notify_one();
}

void RunOutput::currentSetup(const std::string&, const std::string& name) {
  if (name.empty()) return;
  const std::string text = core::currentSetupText(name);
  {
    std::lock_guard lock(state_->mutex);
    state_->setupText = text;
  }
  state_->setStatus(text);
}

void RunOutput::fileProgress(const core::FileProgress& progress) {
  state_->setStatus(core::progressText(progress), progress.bytesDone >= progress.bytesTotal);
}

void RunOutput::nextPass(std::chrono::system_clock::time_point at) {
  {
    std::lock_guard lock(state_->mutex);
    state_->setupText.clear();
  }
  state_->setStatus(
      core::nextPassText(at) + core::countdownText(at, std::chrono::system_clock::now()), false,
      at);
}

void RunOutput::runEnded(const core::RunOutcome&) {
  state_->setStatus({});
}

void RunOutput::whenEnded(std::function<void()> onEnd) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) {
      state_->onEnd = std::move(onEnd);
      return;
    }
  }
  onEnd();
}

bool RunOutput::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool RunOutput::waitWritten() {
  std::unique_lock lock(state_->mutex);
  auto settled = [this] {
    return state_->ended || (state_->pending.empty() && !state_->statusChanged && !state_->writing);
  };
  for (;;) {
    if (settled()) break;
    if (!state_->waitLimit) {
      state_->settled.wait(lock);
    } else if (state_->settled.wait_until(lock, *state_->waitLimit) == std::cv_status::timeout) {
      break;
    }
  }
  return !state_->ended && state_->pending.empty() && !state_->statusChanged && !state_->writing;
}

void RunOutput::limitWait(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!state_->waitLimit || until < *state_->waitLimit) state_->waitLimit = until;
  }
  state_->settled.notify_all();
}

}  // namespace app
