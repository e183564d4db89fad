// SPDX-License-Identifier: MIT
#include "ssh/login_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/secret_memory.h"

namespace core {
namespace {

// Room for the block's size, keeping the block aligned as malloc's are.
constexpr std::size_t kPrefix = alignof(std::max_align_t);

char* baseOf(void* ptr) {
  return static_cast<char*>(ptr) - kPrefix;
}

// Gives the count the caller asked for, prefix excluded; `ptr` must come from this allocator.
std::size_t sizeOf(void* ptr) {
  std::size_t n = 0;
  std::memcpy(&n, baseOf(ptr), sizeof n);
  return n;
}

// Read afresh at each call, so setting the switch also covers blocks allocated before it; a null
// abstract counts as off.
bool wiping(void** abstract) {
  return abstract != nullptr && *abstract != nullptr &&
         static_cast<const SessionAbstract*>(*abstract)->wipeFrees;
}

}  // namespace

void* sessionAlloc(std::size_t count, void**) {
  // Without this the sum would wrap to a tiny block. A count of 0 still yields a non-null pointer.
  if (count > SIZE_MAX - kPrefix) return nullptr;
  char* base = static_cast<char*>(std::malloc(count + kPrefix));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &count, sizeof count);
  return base + kPrefix;
}

void sessionFree(void* ptr, void** abstract) {
  if (ptr == nullptr) return;
  if (wiping(abstract)) platform::wipe(ptr, sizeOf(ptr));
  std::free(baseOf(ptr));
}

void* sessionRealloc(void* ptr, std::size_t count, void** abstract) {
  if (ptr == nullptr) return sessionAlloc(count, abstract);
  if (!wiping(abstract)) {
    if (count > SIZE_MAX - kPrefix) return nullptr;
    char* base = static_cast<char*>(std::realloc(baseOf(ptr), count + kPrefix));
    // The old block stays valid, its recorded size unchanged.
    if (base == nullptr) return nullptr;
    // realloc carried the old size over; a later wipe relies on the new one.
    std::memcpy(base, &count, sizeof count);
    return base + kPrefix;
  }
  // While logging in, a block is never left behind unwiped by a move.
  void* out = sessionAlloc(count, abstract);
  if (out == nullptr) return nullptr;
  // Growing 100 to 300 copies 100 bytes; shrinking 300 to 100 also copies 100, and sessionFree
  // then wipes all 300.
  std::memcpy(out, ptr, std::min(count, sizeOf(ptr)));
  sessionFree(ptr, abstract);
  return out;
}

}  // namespace core
