// SPDX-License-Identifier: MIT
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/agent_socket.h"

namespace core {

namespace {

// How often a wait looks at the stop check.
constexpr std::chrono::milliseconds kStopLook{200};
// Where the OpenSSH agent of Windows listens unless SSH_AUTH_SOCK names
// another pipe.
constexpr const wchar_t* kOpenSshAgentPipe = L"\\\\.\\pipe\\openssh-ssh-agent";

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// One overlapped read or write on the pipe, waited for until it completes,
// the deadline passes or the stop check says so; an unfinished one is
// cancelled before this returns, so `buf` is free again.
AgentSocket::Io transfer(HANDLE pipe, bool write, std::uint8_t* buf, DWORD size, DWORD& moved,
                         AgentSocket::Deadline deadline, const std::function<bool()>& stop) {
  moved = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return AgentSocket::Io::Closed;
  const BOOL started =
      write ? WriteFile(pipe, buf, size, nullptr, &ov) : ReadFile(pipe, buf, size, nullptr, &ov);
  AgentSocket::Io io = AgentSocket::Io::Done;
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    CloseHandle(ov.hEvent);
    return AgentSocket::Io::Closed;
  }
  for (;;) {
    if (stop && stop()) {
      io = AgentSocket::Io::Stopped;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      io = AgentSocket::Io::TimedOut;
      break;
    }
    const DWORD rc =
        WaitForSingleObject(ov.hEvent, static_cast<DWORD>(std::min(left, kStopLook).count()));
    if (rc == WAIT_OBJECT_0) break;
    if (rc != WAIT_TIMEOUT) {
      io = AgentSocket::Io::Closed;
      break;
    }
  }
  if (io != AgentSocket::Io::Done) CancelIoEx(pipe, &ov);
  DWORD n = 0;
  const BOOL ok = GetOverlappedResult(pipe, &ov, &n, TRUE);
  CloseHandle(ov.hEvent);
  if (io != AgentSocket::Io::Done) return io;
  if (!ok || n == 0) return AgentSocket::Io::Closed;
  moved = n;
  return AgentSocket::Io::Done;
}

AgentSocket::Io moveAll(HANDLE pipe, bool write, std::uint8_t* buf, std::size_t size,
                        AgentSocket::Deadline deadline, const std::function<bool()>& stop) {
  while (size > 0) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    DWORD n = 0;
    if (AgentSocket::Io io = transfer(pipe, write, buf, ask, n, deadline, stop);
        io != AgentSocket::Io::Done)
      return io;
    buf += n;
    size -= n;
  }
  return AgentSocket::Io::Done;
}

}  // namespace

bool AgentSocket::connect(std::string& why) {
  close();
  why.clear();
  std::wstring name = kOpenSshAgentPipe;
  bool named = false;
  if (const wchar_t* sock = _wgetenv(L"SSH_AUTH_SOCK"); sock != nullptr && *sock != L'\0') {
    name = sock;
    named = true;
  }
  const HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // No agent running is the normal case, unless the user named one.
    if (err == ERROR_FILE_NOT_FOUND && !named) return false;
    why = err == ERROR_PIPE_BUSY ? "its pipe is busy"
                                 : "its pipe cannot be opened (error " + std::to_string(err) + ")";
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(pipe);
  return true;
}

AgentSocket::Io AgentSocket::sendAll(const std::uint8_t* data, std::size_t size, Deadline deadline,
                                     const std::function<bool()>& stop) {
  if (handle_ == -1) return Io::Closed;
  // WriteFile takes a writable buffer only in its overlapped bookkeeping;
  // nothing is written into it.
  return moveAll(asHandle(handle_), true, const_cast<std::uint8_t*>(data), size, deadline, stop);
}

AgentSocket::Io AgentSocket::receiveAll(std::uint8_t* buf, std::size_t size, Deadline deadline,
                                        const std::function<bool()>& stop) {
  if (handle_ == -1) return Io::Closed;
  return moveAll(asHandle(handle_), false, buf, size, deadline, stop);
}

void AgentSocket::close() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

}  // namespace core
