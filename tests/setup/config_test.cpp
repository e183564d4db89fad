// SPDX-License-Identifier: MIT
#include "setup/config.h"

#include <gtest/gtest.h>

#include "kvo/store.h"
#include "platform/temp_dir.h"
#include "setup/app_paths.h"

namespace {

using qbxtest::modeOf;
using qbxtest::TempDir;
namespace fs = std::filesystem;

// Checks how the settings record is copied, encoded, read at start-up and saved. A start finds the
// record under its key or, when there is none, writes the defaults given in this constant; in both
// cases the version in memory becomes that of the running program. That version reaches the file
// only with a later storeConfig. The tests compare raw bytes and file sizes as well as fields, to
// catch a write that should not have happened.
constexpr const char* kFirstRunRecord =
    R"({"ExecMode":0,"Interval":5,"AutoStart":false,"Version":""})";

std::unique_ptr<kvo::Store> open(const std::string& path) {
  std::unique_ptr<kvo::Store> store;
  kvo::Error err = kvo::Store::New(path, store);
  EXPECT_TRUE(err.isOk()) << err.message();
  return store;
}

// Returns the record undecoded, so member order, escapes and damage stay visible.
std::string bytesOf(const std::string& path, const std::string& key) {
  auto store = open(path);
  std::string out;
  EXPECT_TRUE(store->GetBytes(key, out).isOk());
  store->Close();
  return out;
}

TEST(ConfigTest, CopiesCarryEveryField) {
  core::Config a;
  a.ExecMode = 1;
  a.Interval = 30;
  a.AutoStart = true;
  a.Version = "v";
  core::Config b(a);
  core::Config c;
  c = a;
  // ExecMode and Interval are atomics, which cannot be copied, so Config needs copy operations of
  // its own. A field left out there would keep its initial value in b or c.
  for (const core::Config* x : {&b, &c}) {
    EXPECT_EQ(x->ExecMode.load(), 1);
    EXPECT_EQ(x->Interval.load(), 30);
    EXPECT_TRUE(x->AutoStart);
    EXPECT_EQ(x->Version, "v");
  }
}

TEST(ConfigTest, StoredFormIsFourMembersInOrder) {
  core::Config c;
  c.ExecMode = 1;
  c.Interval = 240;
  c.AutoStart = true;
  c.Version = "Quorbelix <1.0.1>";
  std::string out;
  ASSERT_TRUE(kvo::encodeRecord(c, out).isOk());
  EXPECT_EQ(
      out,
      R"({"ExecMode":1,"Interval":240,"AutoStart":true,"Version":"Quorbelix \u003c1.0.1\u003e"})");
}

// Start-up against a data file in a private temporary application folder.
class StartupTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are initialised in the order they are declared, so tmp must stay first: this path and
  // dataFile are built from it.
  qbxtest::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path() / "cfg").string()};
  std::string dataFile = (tmp.path() / "config.kv").string();

  // One program start: open, load or create the settings, close. The file is closed on return, so
  // its size and bytes can be checked.
  core::ConfigLoad start(core::Config& config) {
    auto store = open(dataFile);
    core::ConfigLoad load = core::loadStartupConfig(*store, config);
    store->Close();
    return load;
  }

  void storeRaw(const std::string& value) {
    auto store = open(dataFile);
    ASSERT_TRUE(store->putRaw(core::kConfigKey, value).isOk());
    store->Close();
  }
};

TEST_F(StartupTest, FirstStartInAnEmptyFolder) {
  std::string dir;
  core::Status s = core::appDataDir(dir);
  ASSERT_TRUE(s.isOk()) << s.message();
  // The folder "cfg" does not exist yet, so appDataDir has to create the whole chain below the
  // temporary folder.
  EXPECT_EQ(dir, (tmp.path() / "cfg" / "Brelloc" / "quorbelix").string());
  EXPECT_EQ(modeOf(dir), 0700u);
  const std::string path = core::configPath(dir);
  EXPECT_EQ(path, dir + "/config.kv");

  core::Config config;
  {
    auto store = open(path);
    core::ConfigLoad load = core::loadStartupConfig(*store, config);
    store->Close();
    EXPECT_TRUE(load.firstRun);
    EXPECT_TRUE(load.writeError.isOk()) << load.writeError.message();
  }
  EXPECT_EQ(config.ExecMode.load(), 0);
  EXPECT_EQ(config.Interval.load(), 5);
  EXPECT_FALSE(config.AutoStart);
  // In memory the version is already filled in, while the record checked below still has an empty
  // one.
  EXPECT_EQ(config.Version, "Quorbelix 1.0.1");

  auto store = open(path);
  EXPECT_EQ(store->GetKeys("", -1), std::vector<std::string>{"_config"});
  // One record in the file means the defaults were written once, with no second write to add the
  // version.
  EXPECT_EQ(store->CapKeys, 1);
  std::string bytes;
  ASSERT_TRUE(store->GetBytes("_config", bytes).isOk());
  EXPECT_EQ(bytes, kFirstRunRecord);
  store->Close();
}

TEST_F(StartupTest, LaterStartReadsTheRecordAndWritesNothing) {
  storeRaw(R"({"ExecMode":1,"Interval":30,"AutoStart":true,"Version":"Quorbelix 0.9"})");
  // A store adds a record to the file, so an unchanged size shows that nothing was written, not
  // even the new version in place of "Quorbelix 0.9".
  const auto size = fs::file_size(dataFile);
  core::Config config;
  core::ConfigLoad load = start(config);
  EXPECT_FALSE(load.firstRun);
  EXPECT_TRUE(load.readError.isOk()) << load.readError.message();
  EXPECT_EQ(config.ExecMode.load(), 1);
  EXPECT_EQ(config.Interval.load(), 30);
  EXPECT_TRUE(config.AutoStart);
  EXPECT_EQ(config.Version, "Quorbelix 1.0.1");
  EXPECT_EQ(fs::file_size(dataFile), size);
}

TEST_F(StartupTest, ExtraMembersAreIgnoredAndTheNextSaveWritesFourMembers) {
  storeRaw(R"({"ExecMode":1,"Theme":"dark","Interval":7,"AutoStart":false,"Version":"",)"
           R"("Window":{"x":1}})");
  core::Config config;
  core::ConfigLoad load = start(config);
  EXPECT_TRUE(load.readError.isOk()) << load.readError.message();
  EXPECT_EQ(config.ExecMode.load(), 1);
  EXPECT_EQ(config.Interval.load(), 7);

  ASSERT_TRUE(core::storeConfig(dataFile, config).isOk());
  // "Theme" and "Window" are gone, since saving writes the fields of Config and not the record
  // that was read.
  EXPECT_EQ(bytesOf(dataFile, "_config"),
            R"({"ExecMode":1,"Interval":7,"AutoStart":false,"Version":"Quorbelix 1.0.1"})");
}

TEST_F(StartupTest, DamagedRecordLeavesUnreadFieldsAtTheirInitialValues) {
  struct Case {
    const char* name;
    const char* value;
    std::int32_t execMode;
    bool autoStart;
  };
  // In the third case only the bad member is lost: ExecMode before it and AutoStart after it are
  // still read. Interval stays at 0, not at the default 5, because defaults are used only when
  // there is no record.
  const Case cases[] = {
      {"not JSON", R"({"ExecMode":1,"Interval":)", 0, false},
      {"not an object", "[1,2,3]", 0, false},
      {"Interval of the wrong type", R"({"ExecMode":1,"Interval":"5","AutoStart":true})", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeRaw(c.value);
    // Measured after storeRaw, which makes the shared file grow with every case.
    const auto size = fs::file_size(dataFile);
    core::Config config;
    core::ConfigLoad load = start(config);
    EXPECT_FALSE(load.firstRun);
    EXPECT_FALSE(load.readError.isOk());
    EXPECT_EQ(config.ExecMode.load(), c.execMode);
    EXPECT_EQ(config.Interval.load(), 0);
    EXPECT_EQ(config.AutoStart, c.autoStart);
    EXPECT_EQ(config.Version, "Quorbelix 1.0.1");
    // Neither repaired nor rewritten.
    EXPECT_EQ(fs::file_size(dataFile), size);
    EXPECT_EQ(bytesOf(dataFile, "_config"), c.value);
  }
}

TEST_F(StartupTest, FirstRunDefaultsDoNotDependOnWhatWasInMemory) {
  core::Config config;
  // Each of these values differs from the default, so any that leaked into the record would show.
  config.AutoStart = true;
  config.Version = "stale";
  config.Interval = 99;
  start(config);
  EXPECT_EQ(bytesOf(dataFile, "_config"), kFirstRunRecord);
}

TEST_F(StartupTest, StoringIntoAFileThatCanNotBeOpenedSaysSo) {
  core::Config config;
  bool openFailed = false;
  core::Status s =
      core::storeConfig((tmp.path() / "missing" / "config.kv").string(), config, &openFailed);
  EXPECT_FALSE(s.isOk());
  EXPECT_TRUE(openFailed);
}

}  // namespace
