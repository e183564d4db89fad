// SPDX-License-Identifier: MIT
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/local_files.h"
#include "platform/wide_text_win.h"

namespace core {

namespace {

// Implements the local folder and file operations with Win32 calls, converting paths from UTF-8 to
// wide text on the way in and names and messages back on the way out. The free functions work on
// paths, while LocalFile keeps one HANDLE as an integer in handle_ until close() sets it to -1.
// The openers empty `out` first and fill it only when a usable file is open, so openSource can
// succeed with `out` empty and the cause in `kind`. Error codes are fetched before any cleanup
// call that could change them.
Status systemError(const char* op, const std::string& path, DWORD err) {
  wchar_t* text = nullptr;
  ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The system allocates the text and leaves the pointer null when it has none; code 5 would then
  // read "error 5". Line ends are cut below so the reason fits into one line.
  std::string reason =
      text != nullptr ? platform::utf8OfWide(text) : "error " + std::to_string(err);
  ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return Status::error(std::string(op) + " " + path + ": " + reason);
}

HANDLE handleOf(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  // The high half is widened before the shift, which would otherwise push it out of 32 bits: high
  // 1 and low 5 give 4294967301.
  id.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const std::uint64_t t = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                          info.ftLastWriteTime.dwLowDateTime;
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;  // in 100 ns units
  // File times count 100 ns units from 1601. One unit past the 1970 mark gives 100 ns, and earlier
  // times come out negative, hence the signed type.
  id.mtimeNs = (static_cast<std::int64_t>(t) - kFrom1601To1970) * 100;
  return id;
}

// Sets `out` only on success. Deletion is not shared, so others cannot delete or rename the file
// while the handle is open.
Status openHandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                  std::intptr_t& out) {
  const HANDLE h =
      ::CreateFileW(platform::wideOf(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", path, ::GetLastError());
  out = reinterpret_cast<std::intptr_t>(h);
  return Status::ok();
}

}  // namespace

Status checkFolder(const std::string& dir) {
  if (dir.empty()) return Status::error("no local folder is set");
  const DWORD a = ::GetFileAttributesW(platform::wideOf(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return Status::error("local folder " + dir + " does not exist");
    return systemError("stat", dir, err);
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Status::error("local folder " + dir + " is not a folder");
  return Status::ok();
}

Status listFolder(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  if (Status s = checkFolder(dir)) return s;
  WIN32_FIND_DATAW fd;
  // The search already delivers the first entry here, so the loop below handles it before asking
  // for the next one.
  const HANDLE h = ::FindFirstFileW(platform::wideOf(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // The folder was just checked, so no match means it is empty, as the root of an empty drive
    // is, without even "." and "..".
    if (err == ERROR_FILE_NOT_FOUND) return Status::ok();
    return systemError("open folder", dir, err);
  }
  do {
    const std::string name = platform::utf8OfWide(fd.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  std::sort(names.begin(), names.end());
  return Status::ok();
}

EntryKind entryKind(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(platform::wideOf(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return EntryKind::Unknown;
  // Tested before the reparse point, so a junction or a link to a folder counts as Folder; only
  // other reparse points become Link.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
  if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Special;
  return EntryKind::RegularFile;
}

Status pathIdentity(const std::string& path, FileIdentity& out) {
  std::intptr_t h = -1;
  // Access 0 is enough to query attributes, and FILE_FLAG_BACKUP_SEMANTICS is what lets a folder
  // be opened. Links are followed, as the reparse flag is not given.
  if (Status s = openHandle(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h)) return s;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = ::GetFileInformationByHandle(handleOf(h), &info);
  // Read before CloseHandle, which may change it; the value is used only when the query failed.
  const DWORD err = ::GetLastError();
  ::CloseHandle(handleOf(h));
  if (!ok) return systemError("stat", path, err);
  out = identityOf(info);
  return Status::ok();
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(platform::wideOf(path).c_str()))
    return systemError("remove", path, ::GetLastError());
  return Status::ok();
}

LocalFile::~LocalFile() {
  (void)close();
}

Status LocalFile::openSource(const std::string& path, std::unique_ptr<LocalFile>& out,
                             EntryKind& kind) {
  out.reset();
  kind = EntryKind::RegularFile;
  std::intptr_t h = -1;
  // Opens a link itself instead of its target, so that it can be recognised below and reported as
  // Link.
  if (Status s = openHandle(path, GENERIC_READ, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, h))
    return s;
  // Zeroed because the query is skipped for anything not on a disk, such as a pipe or a console;
  // the attributes then read 0 and the kind becomes Special.
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD type = ::GetFileType(handleOf(h));
  if (type != FILE_TYPE_DISK || !::GetFileInformationByHandle(handleOf(h), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::Link
                                                                       : EntryKind::Special;
    ::CloseHandle(handleOf(h));
    return Status::ok();
  }
  out.reset(new LocalFile(path, h));
  return Status::ok();
}

Status LocalFile::createTemporary(const std::string& target, std::unique_ptr<LocalFile>& out) {
  out.reset();
  for (int attempt = 0;; ++attempt) {
    std::string path;
    if (Status st = temporaryName(target, path)) return st;
    // Calls CreateFileW directly because the raw error code is needed to recognise a taken name,
    // and openHandle gives only a Status. CREATE_NEW never opens an existing file.
    const HANDLE h = ::CreateFileW(platform::wideOf(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.reset(new LocalFile(path, reinterpret_cast<std::intptr_t>(h)));
      return Status::ok();
    }
    const DWORD err = ::GetLastError();
    // Attempts 0 to 9 make ten names at most; any other error ends the loop at once.
    if (err != ERROR_FILE_EXISTS || attempt == 9) return systemError("open", target, err);
  }
}

Status LocalFile::read(char* buf, std::size_t size, std::size_t& got) {
  DWORD n = 0;
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and a larger request comes
  // back short. Success with `got` 0 for a non-empty buffer is the end of the file.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(handle_), buf, want, &n, nullptr))
    return systemError("read", path_, ::GetLastError());
  got = n;
  return Status::ok();
}

Status LocalFile::write(const char* buf, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    // Same 1 GiB cap, but the loop goes on until all is written: 3 GiB needs at least three calls.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handleOf(handle_), buf, want, &n, nullptr))
      return systemError("write", path_, ::GetLastError());
    buf += n;
    size -= n;
  }
  return Status::ok();
}

Status LocalFile::sync() {
  if (!::FlushFileBuffers(handleOf(handle_))) return systemError("sync", path_, ::GetLastError());
  return Status::ok();
}

Status LocalFile::identity(FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(handle_), &info))
    return systemError("stat", path_, ::GetLastError());
  out = identityOf(info);
  return Status::ok();
}

// A second handle that shares reading only is refused while any handle
// with write access is open on the file.
LocalFile::Writers LocalFile::writers() {
  // Opens the file again by its path and closes it at once, so the answer holds only for the
  // moment of the call.
  const HANDLE probe = ::CreateFileW(platform::wideOf(path_).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return Writers::None;
  }
  // Only a sharing violation points to a writer; any other failure, such as a name that is gone,
  // tells nothing.
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? Writers::Some : Writers::Unknown;
}

Status LocalFile::close() {
  if (handle_ == -1) return Status::ok();
  const HANDLE h = handleOf(handle_);
  // Cleared before CloseHandle, so a second close() or the destructor cannot close a handle value
  // that the system has given out again.
  handle_ = -1;
  if (!::CloseHandle(h)) return systemError("close", path_, ::GetLastError());
  return Status::ok();
}

}  // namespace core
