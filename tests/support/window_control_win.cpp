// SPDX-License-Identifier: MIT
// qbx-window: finds a top-level window by its exact title and closes it, for
// the window smoke test (tests/support/window-smoke.sh) under wine:
//   qbx-window find  TITLE SECONDS   waits until the window is visible; prints
//                                    its rectangle "left top right bottom"
//   qbx-window close TITLE SECONDS   sends it WM_CLOSE, as the close box does,
//                                    and waits for its process to end; prints
//                                    the process's exit code
// Exit code 0 on success, 1 when the window or the end did not come in time,
// 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

HWND waitForWindow(const wchar_t* title, DWORD seconds) {
  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ULL;
  for (;;) {
    HWND window = FindWindowW(nullptr, title);
    if (window != nullptr && IsWindowVisible(window)) return window;
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(100);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || (std::wcscmp(argv[1], L"find") != 0 && std::wcscmp(argv[1], L"close") != 0)) {
    std::fprintf(stderr, "usage: qbx-window find|close TITLE SECONDS\n");
    return 2;
  }
  const bool close = std::wcscmp(argv[1], L"close") == 0;
  const DWORD seconds = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  HWND window = waitForWindow(argv[2], seconds);
  if (window == nullptr) {
    std::fprintf(stderr, "qbx-window: no visible window with that title after %lu s\n",
                 static_cast<unsigned long>(seconds));
    return 1;
  }
  if (!close) {
    RECT r;
    if (!GetWindowRect(window, &r)) return 1;
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    return 0;
  }

  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    std::fprintf(stderr, "qbx-window: cannot open the window's process (%lu)\n", GetLastError());
    return 1;
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
  DWORD code = 0;
  const bool ended = WaitForSingleObject(process, seconds * 1000) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (!ended) {
    std::fprintf(stderr, "qbx-window: the window's process did not end within %lu s\n",
                 static_cast<unsigned long>(seconds));
    return 1;
  }
  std::printf("%lu\n", code);
  return 0;
}
