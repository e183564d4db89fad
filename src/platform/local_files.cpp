// SPDX-License-Identifier: MIT
// What the local file calls share on every system.
#include <cstdint>
#include <cstdio>

#include "platform/local_files.h"
#include "platform/random.h"

namespace core {

Status temporaryNameFor(const std::string& name, std::string& out) {
  std::uint64_t r = 0;
  if (platform::Error e = platform::randomBytes(&r, sizeof r)) return Status::error(e.message());
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
  out = "." + name.substr(0, 200) + ".qbx-" + suffix;
  return Status::ok();
}

Status LocalFile::temporaryName(const std::string& target, std::string& out) {
#ifdef _WIN32
  const std::string::size_type slash = target.find_last_of("\\/");
#else
  const std::string::size_type slash = target.rfind('/');
#endif
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string base;
  if (Status s = temporaryNameFor(name, base)) return s;
  out = folder + base;
  return Status::ok();
}

}  // namespace core
