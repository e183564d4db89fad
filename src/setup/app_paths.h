// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/status.h"

namespace core {

// The names the application-data folder is made of (roaming folder, then
// organisation, then product).
inline constexpr const char* kOrgName = "Brelloc";
inline constexpr const char* kProductName = "quorbelix";

// Makes the application-data folder (platform::AppDataDir with the names
// above) and gives its path. Any error means the folder is not usable; its
// text names the folder and the cause.
Status appDataDir(std::string& dir);

// The files of the application-data folder `appDir`.
std::string configPath(const std::string& appDir);      // the data file, "config.kv"
std::string knownHostsPath(const std::string& appDir);  // "known_hosts"
std::string secretKeyPath(const std::string& appDir);   // "secret.key", the password key (POSIX)
std::string keptLogPath(const std::string& appDir);  // "quorbelix.log", the kept log of every run

// The folder of the data file `configPath`, where its other files live.
std::string appDirOf(const std::string& configPath);

// The key file that protects the passwords of the data file `configPath`:
// it lives in the same folder.
std::string secretKeyPathFor(const std::string& configPath);

}  // namespace core
