// SPDX-License-Identifier: MIT
#include "setup/app_paths.h"

#include <filesystem>

#include "platform/app_dirs.h"
#include "platform/utf8_path.h"

namespace core {
namespace fs = std::filesystem;
using platform::pathFromUtf8;
using platform::utf8Of;

// Names the application-data folder and the files in it. Strings come in and go out as UTF-8 and
// become filesystem paths only for joining or splitting. Apart from appDataDir, the functions do
// not check that a file exists.
Status appDataDir(std::string& dir) {
  if (platform::Error e = platform::AppDataDir(kOrgName, kProductName, dir)) {
    return Status::error(e.message());
  }
  return Status::ok();
}

std::string configPath(const std::string& appDir) {
  return utf8Of(pathFromUtf8(appDir) / "config.kv");
}

std::string knownHostsPath(const std::string& appDir) {
  return utf8Of(pathFromUtf8(appDir) / "known_hosts");
}

std::string secretKeyPath(const std::string& appDir) {
  return utf8Of(pathFromUtf8(appDir) / "secret.key");
}

std::string keptLogPath(const std::string& appDir) {
  return utf8Of(pathFromUtf8(appDir) / "quorbelix.log");
}

std::string appDirOf(const std::string& configPath) {
  // Works on the text alone: "data/config.kv" gives "data", and a bare "config.kv" gives an empty
  // folder.
  return utf8Of(pathFromUtf8(configPath).parent_path());
}

std::string secretKeyPathFor(const std::string& configPath) {
  return secretKeyPath(appDirOf(configPath));
}

}  // namespace core
