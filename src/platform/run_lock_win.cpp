// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>

#include "platform/run_lock.h"
#include "platform/wide_text_win.h"

namespace platform {
namespace {

// Takes and drops the run lock on Windows as an exclusive lock on one byte of the lock file.
// acquire() opens or creates that file, locks it without waiting and hands the open handle to the
// RunLock, whose destructor closes it.
Error winError(const std::string& what, DWORD err) {
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                 sizeof text, nullptr);
  return Error::failure(what + ": " + text);
}

}  // namespace

Error RunLock::acquire(const std::string& dataFile, std::unique_ptr<RunLock>& out, bool& busy) {
  out.reset();
  busy = false;
  const std::string path = dataFile + kRunLockSuffix;
  // Full sharing lets a second run open the file too, so a conflict shows at the lock and is
  // reported as busy, not as an open error.
  HANDLE file = CreateFileW(platform::wideOf(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return winError("open " + path, GetLastError());
  // The lock file holds no data: its first byte is the lock.
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may change it.
    const DWORD err = GetLastError();
    CloseHandle(file);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      busy = true;
      return Error::none();
    }
    return winError("lock " + path, err);
  }
  out.reset(new RunLock(reinterpret_cast<std::intptr_t>(file)));
  return Error::none();
}

RunLock::~RunLock() {
  // Closing the handle releases its locks.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform
