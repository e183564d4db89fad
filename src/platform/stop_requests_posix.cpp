// SPDX-License-Identifier: MIT
#include "platform/stop_requests.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace platform {
namespace {

// Blocked signals are taken by sigwait() on the watcher's thread alone, so
// no handler runs in the middle of another thread's work and the callback may
// do anything a normal thread does.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal or session went away: nobody will press Ctrl+C, so end as
  // a service manager's SIGTERM would.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void holdStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopRequests(std::function<void(int count)> onRequest) {
  std::thread([onRequest = std::move(onRequest)] {
    const sigset_t set = stopSignals();
    for (int count = 1;; ++count) {
      int taken = 0;
      while (sigwait(&set, &taken) != 0) {
      }
      onRequest(count);
    }
  }).detach();
}

}  // namespace platform
