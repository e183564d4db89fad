// SPDX-License-Identifier: MIT
// Start-up upkeep: passwords that reached the data file in the clear (the
// store tool stores what it is given) are protected, and no clear copy stays
// behind in an old record; the folder's files are made private.

#include "setup/data_upkeep.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvo/record_format.h"
#include "kvo/store.h"
#include "platform/temp_dir.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/password.h"

namespace {

namespace fs = std::filesystem;
using qbxtest::readFile;
using qbxtest::TempDir;

// Checks the start-up upkeep, which protects clear passwords, rewrites the data file when old
// records should go, and narrows the modes of the folder's files. Tests plant records with putRaw,
// run keepDataFileSafe on an opened store, and compare its report with the bytes left in the file.
// Replacing a value leaves the old record in place, so protecting a password is not enough: only
// compaction removes the clear copy. This helper joins its arguments into the JSON without
// escaping, so they must hold no quotes or backslashes.
std::string setupJson(const std::string& id, const std::string& password) {
  return R"({"TrID":")" + id + R"(","Name":"Setup )" + id +
         R"(","Server":"127.0.0.1","Port":22,"LoginName":"ann","Password":")" + password +
         R"(","LocalDir":"/l","Direction":0,"DirectionStr":"->","RemoteDir":".","LastRunTime":""})";
}

class DataUpkeep : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dataFile = core::configPath(tmp.str());
  std::string keyFile = core::secretKeyPath(tmp.str());

  // Records written as the store tool writes them: values as given.
  void putRaw(const std::string& key, const std::string& value) {
    std::unique_ptr<kvo::Store> store;
    ASSERT_TRUE(kvo::Store::New(dataFile, store).isOk());
    ASSERT_TRUE(store->putRaw(key, value).isOk());
    store->Close();
  }
  // Uses the key beside the data file, the same one the upkeep works with, so the result counts as
  // already protected.
  std::string protectedForm(const std::string& clear) {
    std::string stored;
    EXPECT_TRUE(core::protectPassword(keyFile, clear, stored).isOk());
    return stored;
  }
  // Closes the store before returning, so tests read the finished file.
  core::UpkeepReport upkeep() {
    std::unique_ptr<kvo::Store> store;
    EXPECT_TRUE(kvo::Store::New(dataFile, store).isOk());
    core::UpkeepReport report = core::keepDataFileSafe(*store, dataFile);
    store->Close();
    return report;
  }
  // Reads through the catalogue, which opens protected passwords and passes clear ones on. The
  // same map before and after the upkeep means no password was changed or lost.
  std::map<std::string, std::string> passwords() {
    std::vector<std::shared_ptr<core::Transfer>> items;
    EXPECT_TRUE(core::loadCatalogue(dataFile, items).isOk());
    std::map<std::string, std::string> out;
    for (const auto& tr : items) out[tr->TrID] = tr->Password;
    return out;
  }
};

TEST_F(DataUpkeep, ClearPasswordsAreProtectedAndNoClearCopyStays) {
  putRaw("_config", R"({"ExecMode":0,"Interval":5,"AutoStart":false,"Version":""})");
  putRaw("a", setupJson("a", "hunter2-first"));
  putRaw("b", setupJson("b", protectedForm("already-safe")));
  putRaw("c", setupJson("c", ""));
  putRaw("d", setupJson("d", "old-clear-one"));
  putRaw("d", setupJson("d", "hunter2-second"));  // the replaced record is clear too
  const auto before = passwords();

  const core::UpkeepReport report = upkeep();
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  // Counts live passwords that were clear: those of "a" and "d". "b" was already protected, "c" is
  // empty, and the replaced record of "d" is not counted but goes with the compaction.
  EXPECT_EQ(report.passwordsProtected, 2);
  EXPECT_TRUE(report.compacted);

  const std::string bytes = readFile(dataFile);
  for (const char* clear : {"hunter2-first", "hunter2-second", "old-clear-one"}) {
    EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
  }
  EXPECT_EQ(passwords(), before);
  std::unique_ptr<kvo::Store> store;
  ASSERT_TRUE(kvo::Store::New(dataFile, store).isOk());
  // CapKeys counts records, replaced ones included, and LenKeys the live keys: "_config", "a",
  // "b", "c" and "d". Six records were put above, so 5 shows that the old ones are gone.
  EXPECT_EQ(store->CapKeys, 5);  // one record per key
  EXPECT_EQ(store->LenKeys, 5);
}

struct CompactCase {
  const char* name;
  // Written in this order; a key that comes again replaces its earlier record.
  std::vector<std::pair<std::string, std::string>> records;  // key, password ("" none)
  bool compacts;
};

class WhenToCompact : public DataUpkeep, public ::testing::WithParamInterface<CompactCase> {};

// More than half of the records must be replaced ones. "a", "b", "a", "b" leaves 2 of 4 replaced
// and the file stays; "a" three times leaves 2 of 3 and it is rewritten. A clear password in a
// replaced record is enough by itself, even at 1 of 3.
TEST_P(WhenToCompact, OnlyForClearRemainsOrMostlyReplacedRecords) {
  for (const auto& [key, password] : GetParam().records) {
    putRaw(key, setupJson(key, password == "P" ? protectedForm("secret") : password));
  }
  const std::string before = readFile(dataFile);
  const core::UpkeepReport report = upkeep();
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  EXPECT_EQ(report.compacted, GetParam().compacts);
  if (!GetParam().compacts) {
    // Without a reason to compact, the file must not change by a single byte.
    EXPECT_EQ(readFile(dataFile), before);
  }
}

// "P": a protected password.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhenToCompact,
    ::testing::Values(
        CompactCase{"AllProtectedAndLive", {{"a", "P"}, {"b", ""}, {"c", "P"}}, false},
        CompactCase{
            "HalfReplacedIsNotMostly", {{"a", "P"}, {"b", "P"}, {"a", "P"}, {"b", "P"}}, false},
        CompactCase{"MostlyReplaced", {{"a", "P"}, {"a", "P"}, {"a", "P"}}, true},
        CompactCase{
            "ClearPasswordOnlyInAReplacedRecord", {{"a", "clear"}, {"a", "P"}, {"b", ""}}, true},
        CompactCase{"ClearPasswordLive", {{"a", "clear"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataUpkeep, BlobOfAnotherKeyIsNotTakenForAClearPassword) {
  // Protected under a key file that is not this one (moved, or restored later).
  std::string foreign;
  // Taken for clear text, this value would be encrypted a second time, and its own key could no
  // longer open it to the password.
  ASSERT_TRUE(core::protectPassword((tmp.path() / "other.key").string(), "x", foreign).isOk());
  putRaw("a", setupJson("a", foreign));
  const std::string before = readFile(dataFile);
  const core::UpkeepReport report = upkeep();
  EXPECT_EQ(report.passwordsProtected, 0);
  EXPECT_FALSE(report.compacted);
  EXPECT_EQ(readFile(dataFile), before);
}

TEST_F(DataUpkeep, DamagedFileIsLeftAlone) {
  putRaw("a", setupJson("a", "clear-one"));
  putRaw("b", setupJson("b", "clear-two"));
  {
    std::string b = readFile(dataFile);
    // Changes one byte in place and keeps the file's length. A second record follows, so the
    // damage lies inside the file and is not just a cut-off end.
    b[kvo::record::kKeyLenOffset] ^= 0x40;  // the first record's key length runs past the end
    std::ofstream(dataFile, std::ios::binary | std::ios::trunc) << b;
  }
  const std::string before = readFile(dataFile);
  std::unique_ptr<kvo::Store> store;
  (void)kvo::Store::New(dataFile, store);
  // The result of New is ignored because what counts is that it still hands over a store, and that
  // this store knows of the damage.
  ASSERT_TRUE(store && store->damagedInside());
  const core::UpkeepReport report = core::keepDataFileSafe(*store, dataFile);
  store->Close();
  // Both passwords are clear and would be protected in a whole file. Here a rewrite could drop
  // records that can no longer be reached.
  EXPECT_EQ(report.passwordsProtected, 0);
  EXPECT_EQ(readFile(dataFile), before);
}

TEST_F(DataUpkeep, FilesOfTheFolderAreMadePrivateButTheKeyFile) {
  putRaw("a", setupJson("a", ""));
  const std::string other = (tmp.path() / "known_hosts").string();
  std::ofstream(other) << "host key\n";
  std::ofstream(keyFile) << std::string(32, 'k');
  const fs::path folder = tmp.path() / "sub";
  fs::create_directory(folder);
  // Set after the files exist, so the starting modes do not depend on the umask.
  for (const std::string& f : {dataFile, other, keyFile}) ::chmod(f.c_str(), 0644);
  ::chmod(folder.c_str(), 0755);

  EXPECT_TRUE(core::makeFilesPrivate(tmp.str()).empty());
  auto mode = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Masks out the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dataFile), 0600u);
  EXPECT_EQ(mode(other), 0600u);
  // A key file open to others is refused by its reader, not quietly made usable.
  EXPECT_EQ(mode(keyFile), 0644u);
  // Folders are passed over: mode 0600 would take away the execute bit needed to enter them.
  EXPECT_EQ(mode(folder.string()), 0755u);
}

}  // namespace
