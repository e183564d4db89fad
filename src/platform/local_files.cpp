// SPDX-License-Identifier: MIT
// What the local file calls share on every system.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/local_files.h"
#include "platform/random.h"

namespace core {

// Cleans joined paths by Linux's or Windows' rules and makes temporary names beside a target. A
// Windows volume is set aside first, then the remaining elements are resolved one by one and put
// back behind it. This works on the text alone: no file system is asked, so ".." drops the element
// before it even where that is a symbolic link.
std::string joinPath(const std::string& dir, const std::string& name, bool windowsRules) {
  const char separator = windowsRules ? '\\' : '/';
  std::string joined = dir.empty() ? name : dir + separator + name;
  std::string volume;
  bool share = false;
  if (windowsRules) {
    std::replace(joined.begin(), joined.end(), '/', '\\');
    if (joined.size() >= 2 && joined[1] == ':') {
      volume = joined.substr(0, 2);
      joined.erase(0, 2);
    } else if (joined.rfind("\\\\", 0) == 0) {
      // A network share (\\server\share) or a device path (\\?\C:): its
      // first two names are its root, which ".." never climbs above.
      std::size_t end = joined.find('\\', 2);
      // The second search finds the end of the share name: "\\srv\data\x" splits into the volume
      // "\\srv\data" and the rest "\x".
      if (end != std::string::npos) end = joined.find('\\', end + 1);
      if (end == std::string::npos) end = joined.size();
      volume = joined.substr(0, end);
      joined.erase(0, end);
      share = true;
    }
  }
  const bool rooted = share || (!joined.empty() && joined.front() == separator);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t end = joined.find(separator, pos);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // A relative path keeps its leading ".." elements, since nothing before them can be dropped:
    // "../../a" stays as it is, while "a/../b" becomes "b".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);  // a ".." above a rooted path's top is dropped
    }
  }
  std::string out = volume;
  if (rooted) out += separator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  // A path whose elements all cancel out, such as "a/..", becomes "." rather than empty text; "C:"
  // becomes "C:.".
  return out == volume ? out + "." : out;
}

std::string joinLocal(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  return joinPath(dir, name, /*windowsRules=*/true);
#else
  return joinPath(dir, name, /*windowsRules=*/false);
#endif
}

Status temporaryNameFor(const std::string& name, std::string& out) {
  std::uint64_t r = 0;
  if (platform::Error e = platform::randomBytes(&r, sizeof r)) return Status::error(e.message());
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
  // At most 1 + 200 + 5 + 16 = 222 bytes, within the usual limit of 255 for a name.
  out = "." + name.substr(0, 200) + ".qbx-" + suffix;
  return Status::ok();
}

Status LocalFile::temporaryName(const std::string& target, std::string& out) {
#ifdef _WIN32
  const std::string::size_type slash = target.find_last_of("\\/");
#else
  const std::string::size_type slash = target.rfind('/');
#endif
  // The separator stays with the folder: "/in/a.txt" splits into "/in/" and "a.txt", so the parts
  // join again by plain appending.
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string base;
  if (Status s = temporaryNameFor(name, base)) return s;
  out = folder + base;
  return Status::ok();
}

}  // namespace core
