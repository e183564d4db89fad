// SPDX-License-Identifier: MIT
#include "core/app_paths.h"

#include <filesystem>

#include "platform/app_dirs.h"

namespace core {
namespace fs = std::filesystem;

// Gives the paths of the program's own files. appDataDir() asks the platform for the folder, and
// the other functions join a fixed file name to a folder without touching the disk.
Status appDataDir(std::string& dir) {
  if (platform::Error e = platform::AppDataDir(kOrgName, kProductName, dir)) {
    return Status::error(e.message());
  }
  return Status::ok();
}

std::string configPath(const std::string& appDir) {
  return (fs::path(appDir) / "config.kv").string();
}

std::string knownHostsPath(const std::string& appDir) {
  return (fs::path(appDir) / "known_hosts").string();
}

std::string secretKeyPath(const std::string& appDir) {
  return (fs::path(appDir) / "secret.key").string();
}

std::string keptLogPath(const std::string& appDir) {
  return (fs::path(appDir) / "quorbelix.log").string();
}

// The key file sits beside the given configuration file: "/a/config.kv" gives "/a/secret.key".
std::string secretKeyPathFor(const std::string& configPath) {
  return secretKeyPath(fs::path(configPath).parent_path().string());
}

}  // namespace core
