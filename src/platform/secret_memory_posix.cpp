// SPDX-License-Identifier: MIT
#include "platform/secret_memory.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

Error readSecretFile(const std::string& path, std::size_t limit, std::string& out) {
  wipe(out);
  if (path.find('\0') != std::string::npos) return Error::error("not a valid file name");
  // Non-blocking, so that a FIFO under the name cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::error(std::generic_category().message(errno));
  struct stat st {};
  Error result;
  if (::fstat(fd, &st) != 0) {
    result = Error::error(std::generic_category().message(errno));
  } else if (S_ISDIR(st.st_mode)) {
    result = Error::error("a folder, not a file");
  } else if (!S_ISREG(st.st_mode)) {
    result = Error::error("not a file");
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    result = Error::error("larger than " + std::to_string(limit) + " bytes");
  } else {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Error::error(std::generic_category().message(errno));
        break;
      }
      if (n == 0) break;  // shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  if (!result.isOk()) wipe(out);
  return result;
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
