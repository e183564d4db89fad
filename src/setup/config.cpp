// SPDX-License-Identifier: MIT
#include "setup/config.h"

#include <memory>

#include "kvo/store.h"

namespace core {

// Copies the settings record, turns it into JSON and back, and moves it between memory and the
// data file. ExecMode and Interval are atomics, which cannot be copied implicitly, hence the
// written-out copy operations. Start-up loads through a store the caller has opened, while
// storeConfig opens and closes one of its own.
Config::Config(const Config& other)
    : ExecMode(other.ExecMode.load()),
      Interval(other.Interval.load()),
      AutoStart(other.AutoStart),
      Version(other.Version) {}

// Each atomic is copied on its own, so another thread may briefly see the new ExecMode beside the
// old Interval.
Config& Config::operator=(const Config& other) {
  if (this != &other) {
    ExecMode.store(other.ExecMode.load());
    Interval.store(other.Interval.load());
    AutoStart = other.AutoStart;
    Version = other.Version;
  }
  return *this;
}

void writeJson(kvo::JsonWriter& w, const Config& c) {
  w.beginObject();
  w.key("ExecMode");
  w.integer(c.ExecMode.load());
  w.key("Interval");
  w.integer(c.Interval.load());
  w.key("AutoStart");
  w.boolean(c.AutoStart);
  w.key("Version");
  w.string(c.Version);
  w.endObject();
}

kvo::Error readJson(const nlohmann::json& obj, Config& c) {
  kvo::JsonReader r(obj);
  // The reader fills plain integers, seeded with the present values so that a field it leaves
  // alone keeps its setting.
  std::int32_t execMode = c.ExecMode.load();
  std::int32_t interval = c.Interval.load();
  r.field("ExecMode", execMode);
  r.field("Interval", interval);
  r.field("AutoStart", c.AutoStart);
  r.field("Version", c.Version);
  c.ExecMode.store(execMode);
  c.Interval.store(interval);
  return r.error();
}

ConfigLoad loadStartupConfig(kvo::Store& store, Config& config) {
  ConfigLoad result;
  if (store.Exist(kConfigKey)) {
    // Whatever was decoded stays; the rest keeps its initial value.
    result.readError = store.Get(kConfigKey, config);
  } else {
    result.firstRun = true;
    config.ExecMode.store(0);
    config.Interval.store(5);
    config.AutoStart = false;
    config.Version.clear();
    // Written before Version is set below, so the first stored record carries an empty Version.
    result.writeError = store.Put(kConfigKey, config);
  }
  // Replaces whatever version was read, in memory only; the record on disk changes with the next
  // storeConfig.
  config.Version = kVersionText;
  return result;
}

Status storeConfig(const std::string& configPath, const Config& config, bool* openFailed) {
  if (openFailed != nullptr) *openFailed = false;
  std::unique_ptr<kvo::Store> store;
  kvo::Error err = kvo::Store::New(configPath, store);
  // A file damaged before its last record opens (and refuses the write below).
  if (store != nullptr && store->damagedInside()) err = kvo::Error::none();
  // A store can come back together with an error, so it is closed here too. openFailed becomes
  // true only on this path; a failed write leaves it false.
  if (err || store == nullptr) {
    if (store != nullptr) store->Close();
    if (openFailed != nullptr) *openFailed = true;
    return Status::error(err ? err.message() : "can not open the data file");
  }
  err = store->Put(kConfigKey, config);
  // On the disk before the dialog's OK is done with: a power cut must not lose it.
  if (!err) err = store->Flush();
  store->Close();
  if (err) return Status::error(err.message());
  return Status::ok();
}

}  // namespace core
