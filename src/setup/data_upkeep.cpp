// SPDX-License-Identifier: MIT
#include "setup/data_upkeep.h"

#include <cctype>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "kvo/file.h"
#include "kvo/record_format.h"
#include "kvo/store.h"
#include "platform/app_dirs.h"
#include "platform/utf8_path.h"
#include "setup/app_paths.h"
#include "setup/config.h"
#include "setup/password.h"
#include "setup/transfer.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Clear passwords are driven out of the data file in two passes. The first walks the store's keys,
// protects each clear password it can and puts the setup back. The second reads the file itself
// record by record, because replaced records cannot be reached through keys. The two counts and
// the fill ratio then decide on compaction. A failure on one setup is noted and the next is tried,
// while a failed scan ends the work before compaction.
bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7f can be
    // negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The stored Password member of a setup's JSON value, matched as reading
// matches it (letter case aside); empty when there is none.
std::string storedPassword(const std::string& value) {
  const nlohmann::json obj = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse comes back as a discarded value, which is no object, so it counts as
  // holding no password.
  if (!obj.is_object()) return {};
  for (const auto& [name, member] : obj.items()) {
    if (sameLetters(name, "Password") && member.is_string()) return member.get<std::string>();
  }
  return {};
}

// Counts the records of the file, live or replaced, whose setup holds a
// clear password.
kvo::Error countClearRecords(const std::string& configPath, const std::string& keyFile,
                             int& count) {
  count = 0;
  std::unique_ptr<kvo::File> file;
  if (kvo::Error e = kvo::File::openExisting(configPath, file)) return e;
  std::int64_t size = 0;
  if (kvo::Error e = file->size(size)) return e;
  kvo::record::Scanner scan(*file, size);
  kvo::record::Header h;
  std::string key;
  std::string value;
  std::int64_t vpos = 0;
  while (scan.next(h, key, vpos)) {
    if (h.vlen == 0 || key == kConfigKey) continue;
    value.resize(static_cast<std::size_t>(h.vlen));
    std::size_t got = 0;
    if (kvo::Error e = file->readAt(vpos, value.data(), value.size(), got)) return e;
    // A short read gives fewer bytes than vlen; the zeros that resize put in must not reach the
    // parser.
    value.resize(got);
    if (isClearPassword(keyFile, storedPassword(value))) ++count;
  }
  return scan.error();
}

}  // namespace

UpkeepReport keepDataFileSafe(kvo::Store& store, const std::string& configPath) {
  UpkeepReport report;
  if (store.damagedInside() || store.tailDamaged()) return report;
  const std::string keyFile = secretKeyPathFor(configPath);
  // Read before the loop puts anything, so the choice rests on the file as it was found.
  const double fillRatio = store.FillRatio;

  int leftClear = 0;
  for (const std::string& key : store.GetKeys("", -1)) {
    if (key == kConfigKey) continue;
    Transfer tr;
    // A value that does not read whole is not written back over.
    if (store.Get(key, tr)) continue;
    if (!isClearPassword(keyFile, tr.Password)) continue;
    std::string prot;
    if (Status st = protectPassword(keyFile, tr.Password, prot); !st.isOk()) {
      ++leftClear;
      report.problems.push_back("Can not protect the password of setup " + key + ": " +
                                st.message());
      continue;
    }
    if (kvo::Error e = store.Put(key, StoredTransfer{tr, prot})) {
      ++leftClear;
      report.problems.push_back("Can not store setup " + key + " again: " + e.message());
      continue;
    }
    ++report.passwordsProtected;
  }
  if (report.passwordsProtected > 0) {
    // The scan below opens the file on its own, so the new records are flushed to it first.
    if (kvo::Error e = store.Flush()) report.problems.push_back(e.message());
  }

  int clearRecords = 0;
  if (kvo::Error e = countClearRecords(configPath, keyFile, clearRecords)) {
    report.problems.push_back("Can not read " + configPath + ": " + e.message());
    return report;
  }
  // Setups left clear are found by the scan too, and compacting would only carry them along. With
  // three clear setups and one failure, the scan finds 3 against 1 left, so two old records are
  // worth removing; with just the failed one, 1 > 1 is false.
  const bool clearRemains = clearRecords > leftClear;
  const bool mostlyReplaced = fillRatio < kStartupCompactRatio;
  if (!clearRemains && !mostlyReplaced) return report;
  if (kvo::Error e = store.Compact()) {
    report.problems.push_back("Can not compact " + configPath + ": " + e.message());
    return report;
  }
  report.compacted = true;
  return report;
}

std::vector<std::string> makeFilesPrivate(const std::string& appDir) {
  std::vector<std::string> problems;
  const fs::path keyFile = platform::pathFromUtf8(secretKeyPath(appDir)).filename();
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the iterator equals the end, so the loop is
  // skipped and the failure is reported after it.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(platform::pathFromUtf8(appDir), ec)) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError) || entry.path().filename() == keyFile) continue;
    if (platform::Error e = platform::MakeFilePrivate(platform::utf8Of(entry.path()))) {
      problems.push_back(e.message());
    }
  }
  if (ec) problems.push_back("Can not list " + appDir + ": " + ec.message());
  return problems;
}

}  // namespace core
