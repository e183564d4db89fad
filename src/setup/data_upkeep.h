// SPDX-License-Identifier: MIT
#pragma once

// What the window does for the data file at every start, while its start-up
// store is the only one open on the file (before any command can open one):
// passwords that reached the file in the clear (the store tool stores what it
// is given) are protected and their setups stored again, and the file is
// compacted when it holds clear-text remains or mostly replaced records, so
// that no clear password stays behind in an old record. The files of the
// application-data folder are made private to the user on the way.

#include <string>
#include <vector>

namespace kvo {
class Store;
}

namespace core {

// Start-up compacts when fewer than this share of the file's records are
// live (as of the load): mostly replaced records.
inline constexpr double kStartupCompactRatio = 0.5;

struct UpkeepReport {
  int passwordsProtected = 0;  // setups stored again with their password protected
  bool compacted = false;
  // One text for each thing that could not be done. None of them stops the
  // start: the file stays as it was in that respect, and the next start tries
  // again.
  std::vector<std::string> problems;
};

// `store` is open on `configPath` and no other store has the file open. A
// damaged file is left alone (its store refuses appends and compaction).
UpkeepReport keepDataFileSafe(kvo::Store& store, const std::string& configPath);

// Takes every permission but the owner's read and write from the files of the
// application-data folder `appDir` (folders are made private when they are
// made, platform::AppDataDir). The password key file is left as it is: one
// that was open to others is refused by its reader, not quietly made usable.
// Gives one text per file that could not be changed.
std::vector<std::string> makeFilesPrivate(const std::string& appDir);

}  // namespace core
