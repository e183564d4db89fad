// SPDX-License-Identifier: MIT
#include "platform/secret_memory.h"

#include <sodium.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace platform {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

void wipe(std::string& s) {
  wipe(s.data(), s.capacity());
  s.clear();
}

Error forbidCoreDumps() {
  Error out;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    out = Error::fromErrno("can not limit core dumps", errno);
#if defined(__linux__)
  // Also keeps other processes of the user from reading our memory through
  // ptrace or /proc/<pid>/mem, and covers a core_pattern pipe, which the
  // size limit does not.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && !out) {
    out = Error::fromErrno("can not make the process undumpable", errno);
  }
#endif
  return out;
}

// sodium_malloc: guard pages on both sides, mlock(), and on Linux
// MADV_DONTDUMP; sodium_free wipes. A system that refuses to lock more pages
// still gets the rest. Without pages of its own the secret stays on the
// heap, wiped when it goes: a login that fails for want of its password
// would be worse.
std::shared_ptr<const LockedSecret> LockedSecret::seal(std::string& clear) {
  std::shared_ptr<LockedSecret> out(new LockedSecret());
  if (!clear.empty()) {
    if (sodium_init() >= 0) out->data_ = sodium_malloc(clear.size());
    out->locked_ = out->data_ != nullptr;
    if (!out->locked_) out->data_ = std::malloc(clear.size());
    if (out->data_ != nullptr) {
      std::memcpy(out->data_, clear.data(), clear.size());
      out->size_ = clear.size();
      if (out->locked_) (void)sodium_mprotect_noaccess(out->data_);
    }
  }
  wipe(clear);
  return out;
}

LockedSecret::~LockedSecret() {
  if (data_ == nullptr) return;
  if (locked_) {
    sodium_free(data_);
  } else {
    wipe(data_, size_);
    std::free(data_);
  }
}

void LockedSecret::reveal(std::string& out) const {
  wipe(out);
  if (data_ == nullptr) return;
  std::lock_guard lock(mu_);
  if (locked_) (void)sodium_mprotect_readonly(data_);
  out.reserve(size_);
  out.assign(static_cast<const char*>(data_), size_);
  if (locked_) (void)sodium_mprotect_noaccess(data_);
}

}  // namespace platform
