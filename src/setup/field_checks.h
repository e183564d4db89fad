// SPDX-License-Identifier: MIT
#pragma once

// The checks of the transfer setup form and the settings form. Each check
// gives an ok Status when the value passes and otherwise an error whose
// message is shown to the user after the field's caption.

#include <string>
#include <string_view>

#include "base/status.h"

namespace core {

inline constexpr const char* kMissingValue = "Missing value in the field.";
inline constexpr const char* kFolderDoesNotExist = "Folder does not exist.";
inline constexpr const char* kCanNotAccessFolder = "Can not access folder.";
inline constexpr const char* kFileDoesNotExist = "File does not exist.";
inline constexpr const char* kFolderNotFile = "A folder, not a file.";
inline constexpr const char* kCanNotAccessFile = "Can not access file.";
inline constexpr const char* kOutOfRange = "The number is out of the allowed range.";

inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65500;
inline constexpr int kMinInterval = 1;  // minutes
inline constexpr int kMaxInterval = 240;

// Refuses only the empty text; a text of blanks is a value.
Status Mandatory(std::string_view value);

// Refuses the empty text and a path the file system has no entry for. Whether
// the entry is a folder or a plain file is not tested.
Status MandatoryDir(const std::string& path);

// The optional key file: the empty text passes; any other must name an
// entry that is not a folder.
Status KeyFileCheck(const std::string& path);

// Refuses a number outside [min, max].
Status InRange(long long value, long long min, long long max);

inline Status PortInRange(long long port) {
  return InRange(port, kMinPort, kMaxPort);
}
inline Status IntervalInRange(long long minutes) {
  return InRange(minutes, kMinInterval, kMaxInterval);
}

// True when `path` names a folder on this machine's own disks: a Windows path
// on drive C, D, E or F (letter in either case), or a folder the platform
// reports local (on Linux an absolute path whose file system is not a network
// one). Shares, other drives and relative paths are not local.
bool LocalPath(const std::string& path);

}  // namespace core
