// SPDX-License-Identifier: MIT
#pragma once

// Sees every fsync the program makes: this definition stands in for the C
// library's (the linker takes the program's own before libc's), notes the
// path and the size of the file at that moment, and hands on to the real
// call. Include it in exactly one source file of a test program (Linux only:
// paths come from /proc/self/fd).

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbxtest {

struct SyncedFile {
  std::string path;
  std::int64_t size = 0;
};

inline std::mutex syncSpyMutex;
inline std::vector<SyncedFile> syncedFiles;  // guarded by syncSpyMutex

inline std::vector<SyncedFile> takeSyncedFiles() {
  std::lock_guard lock(syncSpyMutex);
  return std::exchange(syncedFiles, {});
}

}  // namespace qbxtest

extern "C" int fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  struct stat st {};
  ::fstat(fd, &st);
  {
    std::lock_guard lock(qbxtest::syncSpyMutex);
    qbxtest::syncedFiles.push_back({n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "",
                                    static_cast<std::int64_t>(st.st_size)});
  }
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
