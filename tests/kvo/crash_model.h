// SPDX-License-Identifier: MIT
#pragma once

// What the crash child (crash_child.cpp) and the tests that kill it share:
// the values it writes, and the lines it reports through its pipe.
//
// Every value is the JSON string of valueText(seq, len): the writer's
// sequence number first, so a value found in the file names the write that
// made it, then filler that only this write produces. Letters and digits
// only, so the stored JSON is the text between two double quotes.
//
// Lines, one write(2) each (shorter than PIPE_BUF, so never interleaved):
//   READY                       the store is open
//   BEGIN PUT <key> <seq> <len> a Put is about to start
//   BEGIN DEL <key>             a Delete is about to start
//   BEGIN COMPACT               a Compact is about to start
//   OK                          the operation begun last returned no error
//   ERR <text>                  it returned an error (the child goes on)

#include <cstdint>
#include <string>

namespace kvo::crash {

// At least `len` bytes: a shorter `len` still gives the whole "<seq>:".
inline std::string valueText(std::uint64_t seq, std::size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = std::to_string(seq) + ":";
  if (s.size() >= len) return s;
  // Filled in place: the child makes values of megabytes before each Put,
  // and the less time it spends here, the more kills land inside the store.
  std::size_t at = s.size();
  s.resize(len);
  std::uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
  for (; at < len; ++at) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[at] = kAlphabet[x % 62];
  }
  return s;
}

// The bytes a Put of valueText(seq, len) stores.
inline std::string storedValue(std::uint64_t seq, std::size_t len) {
  return "\"" + valueText(seq, len) + "\"";
}

}  // namespace kvo::crash
