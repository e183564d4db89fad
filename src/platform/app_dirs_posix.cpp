// SPDX-License-Identifier: MIT
#include "platform/app_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

// The XDG configuration folder: $XDG_CONFIG_HOME when set to an absolute
// path (a relative one is to be ignored), otherwise ~/.config.
Error configHome(fs::path& out) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    out = xdg;
    return Error::none();
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    out = fs::path(home) / ".config";
    return Error::none();
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return err != 0 ? Error::fromErrno("can not find the home folder", err)
                    : Error::failure("can not find the home folder");
  }
  out = fs::path(pw.pw_dir) / ".config";
  return Error::none();
}

// Creates `dir` and its missing parents, each new one private to the user.
// An existing folder is not an error.
Error makeDirs(const fs::path& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::none();
    return Error::failure(dir.string() + ": exists and is not a folder");
  }
  if (errno != ENOENT) return Error::fromErrno(dir.string(), errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error e = makeDirs(dir.parent_path())) return e;
  }
  // Another process may make the same folder at the same moment.
  if (mkdir(dir.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
    return Error::fromErrno(dir.string(), errno);
  }
  return Error::none();
}

// The folders that hold the data file and the key file must not be open to
// other users, also when an earlier program made them with the defaults.
Error makePrivate(const fs::path& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Error::fromErrno(dir.string(), errno);
  if ((st.st_mode & 07777) == kPrivateDir) return Error::none();
  if (chmod(dir.c_str(), kPrivateDir) != 0) {
    return Error::fromErrno("can not make " + dir.string() + " private", errno);
  }
  return Error::none();
}

}  // namespace

Error AppDataDir(const std::string& orgName, const std::string& productName, std::string& path) {
  path.clear();
  fs::path base;
  if (Error e = configHome(base)) return e;
  const fs::path org = base / orgName;
  const fs::path product = org / productName;
  path = product.string();
  if (Error e = makeDirs(product)) return e;
  if (Error e = makePrivate(org)) return e;
  return makePrivate(product);
}

Error MakeFilePrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  // A link is left alone: its target may be no file of ours.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return Error::none();
  if (::chmod(path.c_str(), kPrivateFile) != 0) return Error::fromErrno("chmod " + path, errno);
  return Error::none();
}

Error ExePath(std::string& path) {
  path.clear();
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::fromErrno("can not name the executable", errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      path.assign(buf.data(), static_cast<std::size_t>(n));
      return Error::none();
    }
    // The link may be longer than the buffer: readlink then cuts silently.
    buf.resize(buf.size() * 2);
  }
}

std::string ExeDir() {
  std::string exe;
  if (!ExePath(exe)) return fs::path(exe).parent_path().lexically_normal().string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string ResPath(const std::string& resName) {
  static const std::string resourceDir = ExeDir();
  return (fs::path(resourceDir) / resName).string();
}

}  // namespace platform
