// SPDX-License-Identifier: MIT
#pragma once

// Keeping secrets (the setups' clear passwords) out of what a process leaves
// behind: freed memory, swap, core dumps.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace platform {

// Overwrites `n` bytes at `p` with zeros; the compiler may not leave it out
// because the memory is not read again.
void wipe(void* p, std::size_t n);
// Wipes every byte of `s`'s buffer (its capacity, not only its length), then
// empties it. Call before a string that held a secret goes or is reused.
void wipe(std::string& s);

// Makes the process neither dumpable nor traceable by other processes of
// the user (Linux: PR_SET_DUMPABLE 0 and a core size limit of 0; other
// POSIX systems: the core size limit). Call first thing in main(), before
// any secret is read. On Windows a crash dump is written only where the
// user or an administrator asked for one, and nothing is changed.
Error forbidCoreDumps();

// A secret kept apart from ordinary memory: in pages locked against
// swapping (where the system allows it), left out of core dumps (Linux),
// unreadable between two reads and wiped when it goes. For a secret a
// process needs again and again over a long time, such as the password of a
// repeated run, which logs in once per pass.
// Reads the whole regular file `path` (symbolic links followed) into `out`,
// straight into one allocation of the file's size, without buffers of the
// library in between, so that wiping `out` leaves no copy of a secret file
// (a private key) behind. A file larger than `limit` bytes, or anything
// but a regular file, is refused. On failure `out` is empty and the error's
// text is the reason alone ("No such file or directory", "not a file",
// "larger than 65536 bytes"), for the caller to name the file.
Error readSecretFile(const std::string& path, std::size_t limit, std::string& out);

class LockedSecret {
 public:
  // Copies `clear` into locked memory and wipes `clear`.
  static std::shared_ptr<const LockedSecret> seal(std::string& clear);
  ~LockedSecret();
  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;

  // The secret, into `out` (one allocation of its size); the caller wipes
  // `out` once it is used. Safe from several threads.
  void reveal(std::string& out) const;
  std::size_t size() const { return size_; }

 private:
  LockedSecret() = default;
  void* data_ = nullptr;  // null for an empty secret
  std::size_t size_ = 0;
  bool locked_ = false;    // in pages of its own; otherwise on the heap
  mutable std::mutex mu_;  // reveal() opens and closes the pages under it
};

}  // namespace platform
