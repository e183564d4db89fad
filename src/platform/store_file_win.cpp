// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>

#include "platform/store_file.h"
#include "platform/wide_text_win.h"

namespace platform::store {
namespace {

// Puts the store's files on Win32 handles, with each File owning one handle and failures coming
// back as Error values whose text ioError builds. openData passes the store lock, opens or creates
// the data file and leaves a shared range lock on it; lockExclusive and lockShared later change
// that lock on the same handle. create and openExisting take no range lock. The destructor calls
// close, which acts just once per handle. Full sharing lets other handles read, write, rename or
// delete a file that is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error ioError(std::string_view what, DWORD err) {
  char text[512] = {};
  // Without IGNORE_INSERTS a system text holding %1 would look for arguments, and none are passed.
  // A code with no text leaves the zeroed buffer empty, so the message ends after the colon.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                 sizeof text, nullptr);
  // The system's texts end in a line break, which would split a log line.
  std::string reason = text;
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  return Error(Error::Code::Io, std::string(what) + ": " + reason);
}

HANDLE h(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The advisory lock covers the first byte; LockFileEx locks are mandatory on
// Windows, so a range far past any data keeps reads and writes unaffected.
bool lockRange(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  // OffsetHigh is the upper half of a 64-bit offset, so the locked byte lies at 2^63. unlockRange
  // has to name the same offset and length, as Windows releases only an exactly matching range.
  at.OffsetHigh = 0x80000000u;
  // With flags 0 the lock is shared and the call waits for a conflicting holder to let go.
  return LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

void unlockRange(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = 0x80000000u;
  UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace

// FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end of the file, whatever
// the handle's position.
Error File::openData(const std::string& path, std::unique_ptr<File>& out) {
  // Not while the file is being replaced (ReplaceLock); once this holds the
  // data file's own lock, a compaction can no longer take it.
  FileLock gate;
  if (Error e = gate.acquire(path + kStoreLockSuffix)) return Error(Error::Code::Io, e.message());
  // Owner-only access is the default ACL of the user's application-data folder.
  HANDLE file = CreateFileW(platform::wideOf(path).c_str(), FILE_GENERIC_READ | FILE_APPEND_DATA,
                            kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ioError("open " + path, GetLastError());
  if (!lockRange(file, 0)) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    DWORD err = GetLastError();
    CloseHandle(file);
    return ioError("lock " + path, err);
  }
  out.reset(new File(reinterpret_cast<std::intptr_t>(file)));
  return Error::none();
}

Error File::create(const std::string& path, bool exclusive, std::unique_ptr<File>& out) {
  // Share mode 0 keeps other opens out while this handle lives. CREATE_NEW fails on an existing
  // file, while CREATE_ALWAYS empties it.
  HANDLE file = CreateFileW(platform::wideOf(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ioError("create " + path, GetLastError());
  out.reset(new File(reinterpret_cast<std::intptr_t>(file)));
  return Error::none();
}

Error File::openExisting(const std::string& path, std::unique_ptr<File>& out) {
  HANDLE file = CreateFileW(platform::wideOf(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ioError("open " + path, GetLastError());
  out.reset(new File(reinterpret_cast<std::intptr_t>(file)));
  return Error::none();
}

File::~File() {
  (void)close();
}

// WriteFile may take fewer bytes than asked, so the loop goes on from `written`. After an error
// `written` still tells how much got in: 60 of 100 bytes if the second call fails after a first
// one of 60.
Error File::append(std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h(handle_), bytes.data() + written, static_cast<DWORD>(bytes.size() - written),
                   &n, nullptr))
      return ioError("write", GetLastError());
    written += n;
  }
  return Error::none();
}

// A result with `got` below `n` and no error means the file ended there.
Error File::readAt(std::int64_t offset, char* buf, std::size_t n, std::size_t& got) const {
  got = 0;
  while (got < n) {
    OVERLAPPED at{};
    // The offset is split over two 32-bit fields: 0x100000010 becomes Offset 0x10 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    DWORD r = 0;
    if (!ReadFile(h(handle_), buf + got, static_cast<DWORD>(n - got), &r, &at)) {
      // A read at or past the end that carries an OVERLAPPED fails with this code instead of
      // returning 0 bytes; both count as the end.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return ioError("read", GetLastError());
    }
    if (r == 0) break;
    got += r;
  }
  return Error::none();
}

Error File::size(std::int64_t& out) const {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(h(handle_), &s)) return ioError("stat", GetLastError());
  out = s.QuadPart;
  return Error::none();
}

Error File::truncate(std::int64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(h(handle_), FileEndOfFileInfo, &info, sizeof info))
    return ioError("truncate", GetLastError());
  return Error::none();
}

Error File::sync() {
  if (!FlushFileBuffers(h(handle_))) return ioError("sync", GetLastError());
  return Error::none();
}

Error File::close() {
  if (handle_ == -1) return Error::none();
  HANDLE file = h(handle_);
  // Cleared before the handle is closed, so a second close or the destructor does nothing even if
  // CloseHandle fails.
  handle_ = -1;
  if (!CloseHandle(file)) return ioError("close", GetLastError());
  return Error::none();
}

// The handle's own shared lock has to go first, because Windows would count it as a conflict with
// the exclusive one.
Error File::lockExclusive() {
  unlockRange(h(handle_));
  if (lockRange(h(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY))
    return Error::none();
  // Saved first, since taking the shared lock back can change the last error.
  DWORD err = GetLastError();
  lockRange(h(handle_), 0);
  // Another handle holds the range; its own code lets a caller tell this from an I/O failure.
  if (err == ERROR_LOCK_VIOLATION) return Error(Error::Code::InUse, kInUseText);
  return ioError("lock", err);
}

Error File::lockShared() {
  unlockRange(h(handle_));
  if (!lockRange(h(handle_), 0)) return ioError("lock", GetLastError());
  return Error::none();
}

// `out` changes only once the lock is held. The lock path is the one openData's gate uses, which
// is how an open and a replacement meet.
Error ReplaceLock::acquire(const std::string& dataPath, std::unique_ptr<ReplaceLock>& out) {
  std::unique_ptr<ReplaceLock> lock(new ReplaceLock());
  if (Error e = lock->lock_.acquire(dataPath + kStoreLockSuffix)) return e;
  out = std::move(lock);
  return Error::none();
}

Error removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (!DeleteFileW(platform::wideOf(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return ioError("remove " + path, GetLastError());
  return Error::none();
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(platform::wideOf(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace platform::store
