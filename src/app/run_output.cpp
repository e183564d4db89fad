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

namespace app {

struct RunOutput::State {
  std::mutex mutex;
  std::condition_variable queued;   // lines to write
  std::condition_variable settled;  // all written, the output ended, or the wait was limited
  std::string pending;              // guarded by mutex: lines not yet handed to the writer
  bool writing = false;             // guarded by mutex: the writer holds lines
  bool ended = false;               // guarded by mutex
  std::function<void()> onEnd;      // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> waitLimit;  // guarded by mutex

  void writeLoop() {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mutex);
        queued.wait(lock, [this] { return !pending.empty(); });
        batch.swap(pending);
        writing = true;
      }
      // No lock is held here: this is the one place that may wait for the reader.
      platform::OutputEnd end = platform::OutputEnd::None;
      const platform::Error err = platform::writeStandardOutput(batch, end);
      std::function<void()> call;
      {
        std::lock_guard lock(mutex);
        writing = false;
        if (err) {
          ended = true;
          pending.clear();
          call = std::move(onEnd);
        }
      }
      settled.notify_all();
      if (err) {
        std::fprintf(stderr, "quorbelix-run: %s; the run ends\n",
                     end == platform::OutputEnd::Closed ? "standard output was closed"
                                                        : err.message().c_str());
        if (call) call();
        return;
      }
    }
  }
};

RunOutput::RunOutput() : state_(std::make_shared<State>()) {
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
  }
  state_->queued.notify_one();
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
  auto settled = [this] { return state_->ended || (state_->pending.empty() && !state_->writing); };
  for (;;) {
    if (settled()) break;
    if (!state_->waitLimit) {
      state_->settled.wait(lock);
    } else if (state_->settled.wait_until(lock, *state_->waitLimit) == std::cv_status::timeout) {
      break;
    }
  }
  return !state_->ended && state_->pending.empty() && !state_->writing;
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
