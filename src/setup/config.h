// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "kvo/error.h"
#include "kvo/json.h"

namespace kvo {
class Store;
}

namespace core {

// The program's name and version; set at every start, never read from the store.
inline constexpr const char* kVersionText = "Quorbelix 1.0.1";

// The key of the settings record: the one key of the data file that is not a setup.
inline constexpr const char* kConfigKey = "_config";

// The settings record. One instance lives for the whole process. ExecMode and
// Interval are read by a run on its own thread while the settings dialog may
// change them, hence atomics; AutoStart and Version belong to the GUI thread.
struct Config {
  std::atomic<std::int32_t> ExecMode{0};  // 0 single pass, any other value repeated
  std::atomic<std::int32_t> Interval{0};  // minutes between passes
  bool AutoStart = false;
  std::string Version;

  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);
};

// The stored form: ExecMode, Interval, AutoStart, Version, in this order.
void writeJson(kvo::JsonWriter& w, const Config& c);
// Fills the fields that members name (letter case aside); others keep their values.
kvo::Error readJson(const nlohmann::json& obj, Config& c);

// What the start-up load did. The shell goes on in every case: read and
// write errors are kept for a diagnostic, not shown.
struct ConfigLoad {
  bool firstRun = false;  // no "_config" record: the defaults were written
  kvo::Error readError;   // "_config" present but not (wholly) readable
  kvo::Error writeError;  // the defaults could not be stored
};

// Loads "_config" from the start-up store into `config`, or, when the store
// has none, sets the first-run defaults (ExecMode 0, Interval 5, AutoStart
// false, Version empty) and stores them. Either way Version is then set to
// kVersionText, so the stored first-run record carries an empty Version.
ConfigLoad loadStartupConfig(kvo::Store& store, Config& config);

// Stores `config` under "_config" in a store of its own on `configPath`.
// `openFailed`, when given, tells whether the error is that the data file
// could not be opened (the store warning), as against a failed write.
Status storeConfig(const std::string& configPath, const Config& config, bool* openFailed = nullptr);

}  // namespace core
