// SPDX-License-Identifier: MIT
#include "kvo/keydir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

namespace kvo {
namespace {

constexpr std::size_t kMinSlots = 8;
// Key blocks grow from small (a store of a few settings) to large (a file of
// a million records costs a few dozen allocations).
constexpr std::size_t kFirstBlock = 4 * 1024;
constexpr std::size_t kLargestBlock = 1024 * 1024;
// Erased keys' bytes are given back only past this, so a small directory
// never spends time packing.
constexpr std::size_t kPackFrom = 64 * 1024;
// A rehash looks this many keys ahead to prefetch their slots.
constexpr std::size_t kPrefetchAhead = 16;

// At most half full: linear probing stays short, mostly within one cache line.
std::size_t slotsFor(std::size_t keys) {
  std::size_t n = kMinSlots;
  while (n / 2 < keys) n *= 2;
  return n;
}

void prefetchSlot(const void* at) {
#if defined(__GNUC__)
  __builtin_prefetch(at);
#else
  (void)at;
#endif
}

unsigned log2Of(std::size_t powerOfTwo) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < powerOfTwo) ++bits;
  return bits;
}

}  // namespace

void KeyDirectory::FreeSlots::operator()(Slot* p) const {
  std::free(p);
}

KeyDirectory::KeyDirectory() : nextBlock_(kFirstBlock) {
  rehash(kMinSlots);
}

KeyDirectory::~KeyDirectory() = default;
KeyDirectory::KeyDirectory(KeyDirectory&&) noexcept = default;
KeyDirectory& KeyDirectory::operator=(KeyDirectory&&) noexcept = default;

std::uint64_t KeyDirectory::hashOf(std::string_view key) {
  // The multiply spreads every bit of the hash into the top bits, which
  // choose the slot.
  return static_cast<std::uint64_t>(std::hash<std::string_view>{}(key)) * 0x9e3779b97f4a7c15ull;
}

void KeyDirectory::prefetch(std::uint64_t hash) const {
  prefetchSlot(slots_.get() + homeOf(tagOf(hash)));
}

std::size_t KeyDirectory::probe(std::string_view key, std::uint32_t tag) const {
  const Slot* slots = slots_.get();
  std::size_t s = homeOf(tag);
  for (;;) {
    const Slot& slot = slots[s];
    if (slot.index == kEmpty) return s;
    if (slot.tag == tag && items_[slot.index - 1].first == key) return s;
    s = (s + 1) & mask_;
  }
}

KeyDirectory::const_iterator KeyDirectory::find(std::string_view key, std::uint64_t hash) const {
  const std::uint32_t index = slots_.get()[probe(key, tagOf(hash))].index;
  return index == kEmpty ? end() : items_.data() + (index - 1);
}

void KeyDirectory::set(std::string_view key, std::uint64_t hash, const Entry& entry) {
  const std::uint32_t tag = tagOf(hash);
  std::size_t s = probe(key, tag);
  if (const std::uint32_t index = slots_.get()[s].index; index != kEmpty) {
    items_[index - 1].second = entry;
    return;
  }
  if (items_.size() >= 0xfffffffeu) throw std::length_error("kvo: too many keys");
  if (items_.size() + 1 > (mask_ + 1) / 2) {
    rehash((mask_ + 1) * 2);
    s = probe(key, tag);
  }
  items_.push_back(Item{storeKey(key), entry});
  liveKeyBytes_ += key.size();
  slots_.get()[s] = Slot{tag, static_cast<std::uint32_t>(items_.size())};
}

bool KeyDirectory::erase(std::string_view key, std::uint64_t hash) {
  Slot* slots = slots_.get();
  std::size_t hole = probe(key, tagOf(hash));
  const std::uint32_t index = slots[hole].index;
  if (index == kEmpty) return false;
  const std::size_t at = index - 1;
  liveKeyBytes_ -= items_[at].first.size();
  deadKeyBytes_ += items_[at].first.size();

  // Backward shift: every later slot of the probe run that may move into the
  // hole does, so no probe ever stops early at it.
  for (std::size_t j = hole;;) {
    j = (j + 1) & mask_;
    if (slots[j].index == kEmpty) break;
    const std::size_t home = homeOf(slots[j].tag);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole] = Slot{0, kEmpty};

  // The last entry fills the gap, so the entries stay dense.
  const std::size_t last = items_.size() - 1;
  if (at != last) {
    const Item& moved = items_[last];
    std::size_t s = homeOf(tagOf(hashOf(moved.first)));
    while (slots[s].index != last + 1) s = (s + 1) & mask_;
    slots[s].index = static_cast<std::uint32_t>(at + 1);
    items_[at] = moved;
  }
  items_.pop_back();
  packKeysIfWasteful();
  return true;
}

void KeyDirectory::reserve(std::size_t keys) {
  items_.reserve(keys);
  const std::size_t slots = slotsFor(keys);
  if (slots > mask_ + 1) rehash(slots);
}

void KeyDirectory::rehash(std::size_t slotCount) {
  // Zeroed pages straight from the system: slots a directory never reaches
  // cost no memory.
  auto* fresh = static_cast<Slot*>(std::calloc(slotCount, sizeof(Slot)));
  if (!fresh) throw std::bad_alloc();
  slots_.reset(fresh);
  mask_ = slotCount - 1;
  shift_ = 32 - log2Of(slotCount);

  const std::size_t count = items_.size();
  std::uint32_t ahead[kPrefetchAhead];
  auto look = [&](std::size_t i) {
    ahead[i % kPrefetchAhead] = tagOf(hashOf(items_[i].first));
    prefetchSlot(fresh + homeOf(ahead[i % kPrefetchAhead]));
  };
  for (std::size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) look(i);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t tag = ahead[i % kPrefetchAhead];
    if (i + kPrefetchAhead < count) look(i + kPrefetchAhead);
    std::size_t s = homeOf(tag);
    while (fresh[s].index != kEmpty) s = (s + 1) & mask_;
    fresh[s] = Slot{tag, static_cast<std::uint32_t>(i + 1)};
  }
}

std::string_view KeyDirectory::storeKey(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() > freeLeft_) {
    if (key.size() >= nextBlock_) {
      // A block of its own; the newest block keeps its free rest.
      blocks_.emplace_back(new char[key.size()]);
      std::memcpy(blocks_.back().get(), key.data(), key.size());
      return {blocks_.back().get(), key.size()};
    }
    blocks_.emplace_back(new char[nextBlock_]);
    free_ = blocks_.back().get();
    freeLeft_ = nextBlock_;
    nextBlock_ = std::min(nextBlock_ * 2, kLargestBlock);
  }
  std::memcpy(free_, key.data(), key.size());
  const std::string_view stored(free_, key.size());
  free_ += key.size();
  freeLeft_ -= key.size();
  return stored;
}

void KeyDirectory::packKeysIfWasteful() {
  if (deadKeyBytes_ < kPackFrom || deadKeyBytes_ <= liveKeyBytes_) return;
  std::unique_ptr<char[]> block(new char[std::max<std::size_t>(liveKeyBytes_, 1)]);
  char* at = block.get();
  for (Item& item : items_) {
    if (item.first.empty()) continue;
    std::memcpy(at, item.first.data(), item.first.size());
    item.first = std::string_view(at, item.first.size());
    at += item.first.size();
  }
  blocks_.clear();
  blocks_.push_back(std::move(block));
  free_ = nullptr;
  freeLeft_ = 0;
  deadKeyBytes_ = 0;
}

}  // namespace kvo
