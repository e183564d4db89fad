// SPDX-License-Identifier: MIT
#pragma once

// The key directory: every live key of a data file and where its newest
// value lies.
//
// Built for loading a file of many records quickly and holding it compactly:
// the keys' bytes stand in large blocks of their own (no allocation per key),
// the entries stand in one dense array that iteration walks, and an
// open-addressing index of 8 bytes a slot maps a key's hash to its entry. A
// caller that knows a key's hash ahead (hashOf) can prefetch its slot
// (prefetch) while it works on earlier keys.
//
// Iteration order is unspecified (no operation sorts keys); erasing a key may
// move another key's entry to a different place in that order.
//
// Not thread-safe: the store serialises every use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kvo {

class KeyDirectory {
 public:
  // Where a key's current value lies in the active file.
  struct Entry {
    std::int64_t vpos = 0;    // absolute offset of the value's first byte
    std::int32_t vsz = 0;     // value length, always > 0 in the directory
    std::int32_t expire = 0;  // the record's expiry day, 0 = never (kept by compaction)
  };
  // One key and its entry. `first` points into the directory's own key
  // storage and stays valid until the key is erased or the directory is
  // destroyed or assigned to.
  struct Item {
    std::string_view first;
    Entry second;
  };
  using const_iterator = const Item*;

  KeyDirectory();
  ~KeyDirectory();
  KeyDirectory(KeyDirectory&&) noexcept;
  KeyDirectory& operator=(KeyDirectory&&) noexcept;
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.data(); }
  const_iterator end() const { return items_.data() + items_.size(); }

  // end() when `key` is absent.
  const_iterator find(std::string_view key) const { return find(key, hashOf(key)); }
  // Inserts `key` or replaces its entry.
  void set(std::string_view key, const Entry& entry) { set(key, hashOf(key), entry); }
  // False when `key` was absent.
  bool erase(std::string_view key) { return erase(key, hashOf(key)); }

  // Makes room for `keys` keys without growing again.
  void reserve(std::size_t keys);

  // The same operations with the key's hash (hashOf) given, for a caller that
  // computed it ahead to prefetch the key's slot.
  static std::uint64_t hashOf(std::string_view key);
  void prefetch(std::uint64_t hash) const;
  const_iterator find(std::string_view key, std::uint64_t hash) const;
  void set(std::string_view key, std::uint64_t hash, const Entry& entry);
  bool erase(std::string_view key, std::uint64_t hash);

 private:
  // A slot of the index: the entry's place in items_ plus one (0: empty) and
  // 32 bits of its key's hash, whose top bits choose the home slot.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t index;
  };
  static constexpr std::uint32_t kEmpty = 0;

  static std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t homeOf(std::uint32_t tag) const { return tag >> shift_; }
  // The slot that holds `key`, or the empty slot where its probe ends.
  std::size_t probe(std::string_view key, std::uint32_t tag) const;
  void rehash(std::size_t slotCount);
  // Copies `key` into the key blocks and gives back where it stands now.
  std::string_view storeKey(std::string_view key);
  // Moves every live key into one block once the erased ones take more room
  // than the live ones.
  void packKeysIfWasteful();

  struct FreeSlots {
    void operator()(Slot* p) const;
  };

  std::vector<Item> items_;
  std::unique_ptr<Slot, FreeSlots> slots_;
  std::size_t mask_ = 0;  // slot count - 1 (a power of two)
  unsigned shift_ = 0;    // 32 - log2(slot count)

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused rest of the newest block
  std::size_t freeLeft_ = 0;
  std::size_t nextBlock_ = 0;
  std::size_t liveKeyBytes_ = 0;
  std::size_t deadKeyBytes_ = 0;
};

}  // namespace kvo
