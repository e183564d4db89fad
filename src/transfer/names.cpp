// SPDX-License-Identifier: MIT
#include "transfer/names.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace core {

namespace {

// Decides from the text of a name alone whether a pass may move it; no disk or server is asked.
// One test recognises temporary names by their shape, another gives the reason Windows would
// refuse a name. Clashes are found by folding: a name is decoded from UTF-8, lowered and
// re-encoded, and PassNames keeps the first name seen under each folded form, so a later,
// different name with the same form is turned away.
constexpr const char* kTemporaryMark = ".qbx-";
constexpr std::size_t kTemporaryDigits = 16;

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The lower-case form of a code point, for the capitals of Latin-1, Latin
// Extended-A, Greek and Cyrillic; every other code point is its own.
std::uint32_t lowered(std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // Capitals are the even code points here, so setting the low bit lowers them and leaves the odd
  // ones alone: 0x104 gives 0x105. 0x130 is left as it is, since its lower-case form is not its
  // neighbour.
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  // Here the parity is reversed and capitals are odd: 0x141 gives 0x142, where setting the low bit
  // would change nothing.
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x460 && c <= 0x481) return c | 1;
  if (c >= 0x48A && c <= 0x4BF) return c | 1;
  return c;
}

void append(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For example 0xE9 becomes the bytes C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lowers the UTF-8 text `s`; bytes that are not well-formed UTF-8 are kept
// as they are.
std::string lowerUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    // The length is tested before the loop below, so a sequence cut off at the end of the name is
    // never read past it.
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      // Only one byte is passed through, so the next is tried as a new start: E2 41 gives E2 61.
      out += s[i];
      ++i;
      continue;
    }
    append(out, lowered(c));
    i += len;
  }
  return out;
}

char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

}  // namespace

bool isTemporaryName(const std::string& name) {
  const std::size_t mark = std::char_traits<char>::length(kTemporaryMark);
  if (name.size() < 2 + mark + kTemporaryDigits || name[0] != '.') return false;
  // Counted from the end, so a mark inside the name part does no harm. The shortest match has 23
  // characters, which puts the mark at index 2.
  const std::size_t at = name.size() - kTemporaryDigits - mark;
  if (name.compare(at, mark, kTemporaryMark) != 0) return false;
  for (std::size_t i = at + mark; i < name.size(); ++i) {
    if (!isLowerHex(name[i])) return false;
  }
  return true;
}

std::string foldedName(const std::string& name, bool windowsRules) {
  std::string out = lowerUtf8(name);
  if (windowsRules) {
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  }
  return out;
}

std::string whyWindowsRefuses(const std::string& name) {
  for (const char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20)
      return "Windows does not allow control characters in file names";
    for (const char bad : std::string("<>:\"/\\|?*")) {
      if (c == bad) return std::string("Windows does not allow '") + c + "' in file names";
    }
  }
  // A device name stays one with any extension, and with trailing spaces.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::string upper;
  for (const char c : stem) upper += upperAscii(c);
  static const std::array<const char*, 4> kDevices{"CON", "PRN", "AUX", "NUL"};
  bool device = false;
  for (const char* d : kDevices) device = device || upper == d;
  // COM1 to COM9 and LPT1 to LPT9 match, in either case; COM0 and COM10 do not.
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
      upper[3] >= '1' && upper[3] <= '9')
    device = true;
  if (device) return "Windows reserves the name " + stem + " for a device";
  return {};
}

bool PassNames::claim(const std::string& name, std::string& holder) {
  // emplace leaves an existing entry alone, so the first name keeps the form. After "A.txt",
  // "a.txt" is refused with holder "A.txt", while "A.txt" again is accepted.
  const auto [it, added] = byFolded_.emplace(foldedName(name, windowsRules_), name);
  if (added || it->second == name) return true;
  holder = it->second;
  return false;
}

std::string PassNames::whyWaiting(const std::string& holder) {
  return "its name and '" + holder +
         "', moved in this pass, may be one file at the destination; a later pass moves it";
}

}  // namespace core
