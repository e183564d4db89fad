// SPDX-License-Identifier: MIT
// The key directory against a std::unordered_map doing the same operations.

#include "kvo/keydir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <utility>

namespace kvo {
namespace {

using Entry = KeyDirectory::Entry;
using Model = std::unordered_map<std::string, Entry>;

bool sameEntry(const Entry& a, const Entry& b) {
  return a.vpos == b.vpos && a.vsz == b.vsz && a.expire == b.expire;
}

// Every key of the model is found with its entry, iteration shows each key
// exactly once, and nothing else is there.
void expectSameAs(const KeyDirectory& dir, const Model& model) {
  ASSERT_EQ(dir.size(), model.size());
  for (const auto& [key, entry] : model) {
    auto it = dir.find(key);
    ASSERT_NE(it, dir.end()) << "missing key of " << key.size() << " bytes";
    EXPECT_EQ(it->first, key);
    EXPECT_TRUE(sameEntry(it->second, entry));
  }
  Model seen;
  for (const auto& [key, entry] : dir) {
    ASSERT_TRUE(seen.emplace(std::string(key), entry).second) << "key listed twice";
    auto it = model.find(std::string(key));
    ASSERT_NE(it, model.end());
    EXPECT_TRUE(sameEntry(it->second, entry));
  }
}

std::string keyOf(int i, std::size_t length) {
  std::string key = "k" + std::to_string(i) + "-";
  key.resize(std::max(length, key.size()), static_cast<char>('a' + i % 26));
  return key;
}

// Random sets, replacements and erases over a small set of keys, so that
// probe runs form, wrap around the end of the index and lose members in
// their middle; checked against the model after every step. Key lengths
// include the empty key and keys longer than the key blocks.
TEST(KeyDirectory, BehavesLikeAMapThroughRandomSetsAndErases) {
  struct Case {
    const char* name;
    int keys;
    int steps;
    bool reserveFirst;
  };
  for (const Case& c : {Case{"few keys", 12, 3000, false}, Case{"many keys", 600, 20000, false},
                        Case{"reserved", 600, 20000, true}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pickKey(0, c.keys - 1);
    std::uniform_int_distribution<int> pickOp(0, 9);
    const std::size_t lengths[] = {0, 1, 7, 16, 40, 5000, 70000};
    auto lengthOf = [&](int i) { return i % 97 == 5 ? lengths[5 + i % 2] : lengths[i % 5]; };

    KeyDirectory dir;
    if (c.reserveFirst) dir.reserve(static_cast<std::size_t>(c.keys));
    Model model;
    for (int step = 0; step < c.steps; ++step) {
      const int i = pickKey(rng);
      const std::string key = i == 0 ? std::string() : keyOf(i, lengthOf(i));
      if (pickOp(rng) < 4) {
        EXPECT_EQ(dir.erase(key), model.erase(key) == 1);
      } else {
        const Entry e{step * 100, step % 1000 + 1, step % 3};
        dir.set(key, e);
        model[key] = e;
      }
      ASSERT_EQ(dir.size(), model.size()) << "step " << step;
      if (step % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(expectSameAs(dir, model)) << "step " << step;
      }
    }
    expectSameAs(dir, model);
  }
}

// Erased keys' bytes are given back in one move of the live keys; the keys
// that stay are found and listed with their bytes intact.
TEST(KeyDirectory, KeysStayIntactWhenErasedOnesAreGivenBack) {
  KeyDirectory dir;
  Model model;
  for (int i = 0; i < 20000; ++i) {
    const std::string key = keyOf(i, 24);
    dir.set(key, Entry{i, 1, 0});
    model[key] = Entry{i, 1, 0};
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 10 == 3) continue;
    ASSERT_TRUE(dir.erase(keyOf(i, 24)));
    model.erase(keyOf(i, 24));
  }
  expectSameAs(dir, model);
  // And the directory goes on taking new keys after the move.
  for (int i = 20000; i < 21000; ++i) {
    dir.set(keyOf(i, 24), Entry{i, 2, 0});
    model[keyOf(i, 24)] = Entry{i, 2, 0};
  }
  expectSameAs(dir, model);
}

// A key given as a view of the directory's own bytes (a listed key) is
// replaced and erased like any other.
TEST(KeyDirectory, TakesKeysThatPointIntoItself) {
  KeyDirectory dir;
  for (int i = 0; i < 100; ++i) dir.set(keyOf(i, 30), Entry{i, 1, 0});
  const std::string_view own = dir.find(keyOf(42, 30))->first;
  dir.set(own, Entry{4242, 7, 0});
  EXPECT_EQ(dir.find(keyOf(42, 30))->second.vpos, 4242);
  EXPECT_TRUE(dir.erase(dir.find(keyOf(43, 30))->first));
  EXPECT_EQ(dir.find(keyOf(43, 30)), dir.end());
  EXPECT_EQ(dir.size(), 99u);
}

TEST(KeyDirectory, MovedDirectoryKeepsItsKeys) {
  KeyDirectory dir;
  for (int i = 0; i < 1000; ++i) dir.set(keyOf(i, 20), Entry{i, 1, 0});
  KeyDirectory other;
  other.set("gone", Entry{1, 1, 0});
  other = std::move(dir);
  EXPECT_EQ(other.size(), 1000u);
  EXPECT_EQ(other.find("gone"), other.end());
  EXPECT_EQ(other.find(keyOf(999, 20))->second.vpos, 999);
}

}  // namespace
}  // namespace kvo
