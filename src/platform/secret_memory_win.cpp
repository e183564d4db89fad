// SPDX-License-Identifier: MIT
#include "platform/secret_memory.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/wide_text_win.h"

namespace platform {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) SecureZeroMemory(p, n);
}

void wipe(std::string& s) {
  wipe(s.data(), s.capacity());
  s.clear();
}

// Windows writes a crash dump only where Windows Error Reporting was set up
// for local dumps, or a debugger is registered: the user's or the
// administrator's choice, which the program leaves alone.
Error forbidCoreDumps() {
  return Error::none();
}

namespace {

std::string reasonOf(DWORD err) {
  wchar_t* text = nullptr;
  ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = text != nullptr ? utf8OfWide(text) : "error " + std::to_string(err);
  ::LocalFree(text);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

}  // namespace

Error readSecretFile(const std::string& path, std::size_t limit, std::string& out) {
  wipe(out);
  const HANDLE h = ::CreateFileW(wideOf(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::error(reasonOf(::GetLastError()));
  Error result;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    result = Error::error(reasonOf(::GetLastError()));
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    result = Error::error("a folder, not a file");
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    result = Error::error("not a file");
  } else {
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > limit) {
      result = Error::error("larger than " + std::to_string(limit) + " bytes");
    } else {
      out.resize(static_cast<std::size_t>(size));
      std::size_t got = 0;
      while (got < out.size()) {
        DWORD n = 0;
        if (!::ReadFile(h, out.data() + got, static_cast<DWORD>(out.size() - got), &n, nullptr)) {
          result = Error::error(reasonOf(::GetLastError()));
          break;
        }
        if (n == 0) break;  // shrank meanwhile
        got += n;
      }
      out.resize(got);
    }
  }
  ::CloseHandle(h);
  if (!result.isOk()) wipe(out);
  return result;
}

// Pages of their own, locked in the working set where the quota allows, and
// no access between two reads. Without pages the secret stays on the heap,
// wiped when it goes: a login that fails for want of its password would be
// worse.
std::shared_ptr<const LockedSecret> LockedSecret::seal(std::string& clear) {
  std::shared_ptr<LockedSecret> out(new LockedSecret());
  if (!clear.empty()) {
    out->data_ = VirtualAlloc(nullptr, clear.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    out->locked_ = out->data_ != nullptr;
    if (!out->locked_) out->data_ = std::malloc(clear.size());
    if (out->data_ != nullptr) {
      if (out->locked_) (void)VirtualLock(out->data_, clear.size());
      std::memcpy(out->data_, clear.data(), clear.size());
      out->size_ = clear.size();
      DWORD old = 0;
      if (out->locked_) (void)VirtualProtect(out->data_, out->size_, PAGE_NOACCESS, &old);
    }
  }
  wipe(clear);
  return out;
}

LockedSecret::~LockedSecret() {
  if (data_ == nullptr) return;
  if (!locked_) {
    wipe(data_, size_);
    std::free(data_);
    return;
  }
  DWORD old = 0;
  (void)VirtualProtect(data_, size_, PAGE_READWRITE, &old);
  SecureZeroMemory(data_, size_);
  (void)VirtualUnlock(data_, size_);
  (void)VirtualFree(data_, 0, MEM_RELEASE);
}

void LockedSecret::reveal(std::string& out) const {
  wipe(out);
  if (data_ == nullptr) return;
  std::lock_guard lock(mu_);
  DWORD old = 0;
  if (locked_) (void)VirtualProtect(data_, size_, PAGE_READONLY, &old);
  out.reserve(size_);
  out.assign(static_cast<const char*>(data_), size_);
  if (locked_) (void)VirtualProtect(data_, size_, PAGE_NOACCESS, &old);
}

}  // namespace platform
