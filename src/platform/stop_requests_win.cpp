// SPDX-License-Identifier: MIT
#include "platform/stop_requests.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex gMutex;
std::function<void(int)> gOnRequest;  // guarded by gMutex
int gHeld = 0;                        // requests before the watcher; guarded by gMutex
std::atomic<int> gCount{0};

// The system calls this on a thread of its own for every console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  std::function<void(int)> call;
  {
    std::lock_guard lock(gMutex);
    if (!gOnRequest) {
      ++gHeld;
      return TRUE;
    }
    call = gOnRequest;
  }
  call(++gCount);
  // The system ends the process as soon as a close event's handler returns;
  // waiting here gives the stop its time to finish the file being copied,
  // and the program ends itself when the run is over (or the system after
  // its grace period).
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void holdStopRequests() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void watchStopRequests(std::function<void(int count)> onRequest) {
  int held = 0;
  {
    std::lock_guard lock(gMutex);
    gOnRequest = onRequest;
    held = std::exchange(gHeld, 0);
  }
  for (int i = 0; i < held; ++i) onRequest(++gCount);
}

}  // namespace platform
