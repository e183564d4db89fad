// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// The user's roaming application-data folder joined with `orgName` and then
// `productName`, created together with any missing parents. On POSIX the
// roaming folder is $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config; every folder this call creates is private to the user (0700),
// and the org and product folders are made so if they exist more open.
// `path` is set even on error, but a caller must treat any error as failure.
Error AppDataDir(const std::string& orgName, const std::string& productName, std::string& path);

// Makes the file `path` private to its owner (0600 on POSIX) when others
// have any access to it; a file that only its owner can use is not touched. On
// Windows the user's application-data folder keeps files private, and this
// does nothing.
Error MakeFilePrivate(const std::string& path);

// The full path of the running executable; empty with an error when the
// system cannot name it.
Error ExePath(std::string& path);

// The folder of the running executable; the current working folder when the
// executable cannot be named, and an empty text when that fails too.
std::string ExeDir();

// `resName` joined to the resource folder, which is ExeDir() as computed on
// the first call. Resources are never looked for anywhere else.
std::string ResPath(const std::string& resName);

}  // namespace platform
