// SPDX-License-Identifier: MIT
// Every change the user makes from the window reaches the disk before the
// command reports it done: a power cut after OK must not lose it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kvo/store.h"
#include "platform/temp_dir.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "support/sync_spy.h"

namespace {

namespace fs = std::filesystem;

// Runs each kind of change a user can make and checks that the data file was synced after its last
// byte was written. A case is a name and a function that makes one change to the file at the given
// path. The test stores a setup, clears the list of recorded syncs, makes the change, and then
// looks for a sync of that file at its final size. A new kind of change needs only another entry
// in the list of cases.
struct ChangeCase {
  const char* name;
  std::function<core::Status(const std::string& dataFile)> change;
};

class UserChange : public ::testing::TestWithParam<ChangeCase> {
 protected:
  qbxtest::TempDir tmp;
  std::string dataFile = (tmp.path() / "config.kv").string();
};

TEST_P(UserChange, IsSyncedToTheDiskOnceWritten) {
  {
    // A setup to change, stored beforehand; its syncs are not this test's.
    std::unique_ptr<kvo::Store> store;
    ASSERT_TRUE(kvo::Store::New(dataFile, store).isOk());
    ASSERT_TRUE(store->putRaw("abc", R"({"TrID":"abc"})").isOk());
    store->Close();
  }
  const auto sizeBefore = static_cast<std::int64_t>(fs::file_size(dataFile));
  // Called for its side effect: it empties the list, so the syncs of the preparation cannot pass
  // for those of the change.
  qbxtest::takeSyncedFiles();

  const core::Status st = GetParam().change(dataFile);
  ASSERT_TRUE(st.isOk()) << st.message();

  const auto sizeAfter = static_cast<std::int64_t>(fs::file_size(dataFile));
  // Every change has to add to the file, a deletion too. Without growth the sizes would be equal,
  // and a sync made before the write could not be told from one after it.
  ASSERT_GT(sizeAfter, sizeBefore);
  bool synced = false;
  for (const qbxtest::SyncedFile& f : qbxtest::takeSyncedFiles()) {
    // The size tells the order: a sync made before the write would carry a smaller size than
    // sizeAfter. The path is compared in canonical form, as the temporary folder may be reached
    // through a symbolic link.
    if (fs::path(f.path) == fs::canonical(dataFile) && f.size == sizeAfter) synced = true;
  }
  EXPECT_TRUE(synced) << "no fsync of " << dataFile << " after the write";
}

INSTANTIATE_TEST_SUITE_P(Changes, UserChange,
                         ::testing::Values(ChangeCase{"StoreSetup",
                                                      [](const std::string& dataFile) {
                                                        core::Transfer tr;
                                                        tr.TrID = "abc";
                                                        tr.Name = "edited";
                                                        return core::storeTransfer(dataFile, tr);
                                                      }},
                                           ChangeCase{"DeleteSetup",
                                                      [](const std::string& dataFile) {
                                                        // Deleting a key that is not there succeeds too, so
                                                        // this case relies on the setup "abc" stored
                                                        // beforehand to have something to remove.
                                                        return core::deleteTransfer(dataFile,
                                                                                    "abc");
                                                      }},
                                           ChangeCase{"StoreSettings",
                                                      [](const std::string& dataFile) {
                                                        core::Config config;
                                                        config.Interval = 7;
                                                        return core::storeConfig(dataFile, config);
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
