// SPDX-License-Identifier: MIT
#pragma once

// Another program run beside a test, on Linux and on Windows alike: started
// with its arguments, waited for within a limit, its exit code read. Its
// standard streams are the test's own.

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/utf8_path.h"
#else
extern char** environ;
#endif

namespace qbx::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is given a last generous while to end, then killed.
  ~ChildProcess() {
    int code = 0;
    if (started_ && !ended_ && !waitFor(std::chrono::seconds(120), code)) kill();
  }

  // Starts `program` (UTF-8) with `args`; false when it cannot be started.
  bool start(const std::string& program, const std::vector<std::string>& args) {
#ifdef _WIN32
    // Each argument quoted; the tests pass none with quotes or trailing
    // backslashes of their own.
    std::wstring command = L"\"" + platform::pathFromUtf8(program).wstring() + L"\"";
    for (const std::string& arg : args) {
      command += L" \"" + platform::pathFromUtf8(arg).wstring() + L"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
#else
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      return false;
#endif
    started_ = true;
    return true;
  }

  // Waits up to `limit` for the child to end: true, and `exitCode` set, once
  // it has ended.
  bool waitFor(std::chrono::milliseconds limit, int& exitCode) {
    if (ended_) {
      exitCode = exitCode_;
      return true;
    }
    if (!started_) return false;
#ifdef _WIN32
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return false;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    exitCode_ = static_cast<int>(code);
#else
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    ended_ = true;
    exitCode = exitCode_;
    return true;
  }

 private:
  void kill() {
#ifdef _WIN32
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
#else
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
#endif
    ended_ = true;
  }

#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
  bool started_ = false;
  bool ended_ = false;
  int exitCode_ = -1;
};

}  // namespace qbx::test
