// SPDX-License-Identifier: MIT
#include "platform/secret_memory.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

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
