// SPDX-License-Identifier: MIT
#include "platform/durable_file.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/random.h"
#include "platform/wide_text_win.h"

namespace platform {

namespace {

Error lastError(const std::string& what, Error::Code kind = Error::Code::Failed) {
  const DWORD code = GetLastError();
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  // The system's texts end in a line break, which would split a log line.
  std::string reason = text;
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  return Error(kind, what + ": " + reason);
}

}  // namespace

// Owner-only access is the default ACL of the user's application-data folder;
// MOVEFILE_WRITE_THROUGH makes the rename itself durable.
Error replaceFileDurably(const std::string& path, std::string_view content) {
  unsigned char nonce[8];
  if (Error e = randomBytes(nonce, sizeof nonce)) return e;
  std::string tmp = path + ".tmp-";
  for (unsigned char b : nonce) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    tmp += hex;
  }
  HANDLE file = CreateFileW(platform::wideOf(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastError("can not create " + tmp);
  Error err;
  DWORD written = 0;
  if (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size()) {
    err = lastError("can not write " + tmp);
  }
  if (!err && !FlushFileBuffers(file)) err = lastError("can not sync " + tmp);
  CloseHandle(file);
  if (!err) err = replaceFile(tmp, path);
  if (err) DeleteFileW(platform::wideOf(tmp).c_str());
  return err;
}

const bool kReplacesOpenFiles = false;

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk, so no
// folder sync follows.
Error replaceFile(const std::string& temp, const std::string& target) {
  if (!MoveFileExW(platform::wideOf(temp).c_str(), platform::wideOf(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError("rename " + temp + " to " + target, Error::Code::Io);
  }
  return Error::none();
}

Error syncFolderOf(const std::string&) {
  return Error::none();
}

// Each rename is durable on its own (above); nothing is left to sync.
MovesDone replaceFiles(const std::vector<FileMove>& moves) {
  if (beforeReplaceForTesting) beforeReplaceForTesting();
  MovesDone done;
  for (const FileMove& m : moves) {
    if (Error e = replaceFile(m.temp, m.target)) {
      done.renameError = e;
      break;
    }
    ++done.renamed;
  }
  return done;
}

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // releases the lock
}

Error FileLock::acquire(const std::string& lockPath) {
  if (held()) return Error::failure("the lock " + lockPath + " is already held");
  HANDLE file = CreateFileW(platform::wideOf(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastError("can not open the lock file " + lockPath);
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    Error err = lastError("can not lock " + lockPath);
    CloseHandle(file);
    return err;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return Error::none();
}

}  // namespace platform
