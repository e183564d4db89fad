// SPDX-License-Identifier: MIT
#include "setup/catalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "kvo/store.h"
#include "platform/temp_dir.h"
#include "setup/app_paths.h"
#include "setup/config.h"

namespace {

using qbxtest::readFile;
using qbxtest::TempDir;
namespace fs = std::filesystem;
using Catalogue = std::vector<std::shared_ptr<core::Transfer>>;

// Drives the storing, loading and deleting of setups against real data files in a temporary
// folder. Tests write either through storeTransfer, which protects the password, or through
// putRaw, which stores bytes as given and so can plant old, odd or damaged records. They then look
// at the result through loadCatalogue or as raw bytes. Data file and key file lie in the same
// folder, and the key belongs to the folder: a data file copied elsewhere meets another key.
// Helpers open the store for one action and close it again, because the functions under test open
// the file by path themselves.
class CatalogueTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dataFile = (tmp.path() / "config.kv").string();
  std::string keyFile = core::secretKeyPath(tmp.str());

  std::unique_ptr<kvo::Store> open() {
    std::unique_ptr<kvo::Store> store;
    kvo::Error err = kvo::Store::New(dataFile, store);
    EXPECT_TRUE(err.isOk()) << err.message();
    return store;
  }

  // Goes round storeTransfer, so nothing is encoded, filled in or protected. A failed ASSERT
  // leaves only this helper, and the test itself goes on.
  void putRaw(const std::string& key, const std::string& value) {
    auto store = open();
    ASSERT_TRUE(store->putRaw(key, value).isOk());
    store->Close();
  }

  Catalogue load() {
    Catalogue items;
    core::Status s = core::loadCatalogue(dataFile, items);
    EXPECT_TRUE(s.isOk()) << s.message();
    return items;
  }

  // Returns the value as it lies in the store, before any decoding, so a test can check the
  // escapes and the protected password.
  std::string storedBytes(const std::string& key) {
    auto store = open();
    std::string out;
    EXPECT_TRUE(store->GetBytes(key, out).isOk());
    store->Close();
    return out;
  }

  // DirectionStr is left unset on purpose: a test that finds it filled knows that storing did it.
  // LastRunTime holds a marker text, not a time, which must come back unchanged.
  static core::Transfer setup(const std::string& id, const std::string& password,
                              std::int32_t direction = 0) {
    core::Transfer t;
    t.TrID = id;
    t.Name = "Setup " + id;
    t.Server = "127.0.0.1";
    t.Port = 2222;
    t.LoginName = "ann";
    t.Password = password;
    t.LocalDir = "/local/" + id;
    t.Direction = direction;
    t.RemoteDir = "/remote/" + id;
    t.LastRunTime = "carried";
    return t;
  }
};

TEST_F(CatalogueTest, StoreWithOnlySettingsGivesEmptyCatalogue) {
  putRaw("_config", R"({"ExecMode":0,"Interval":5,"AutoStart":false,"Version":""})");
  // The list starts with one record, so an empty result shows that a load replaces the old content
  // and does not append to it.
  Catalogue items = {std::make_shared<core::Transfer>()};
  ASSERT_TRUE(core::loadCatalogue(dataFile, items).isOk());
  EXPECT_TRUE(items.empty());
}

TEST_F(CatalogueTest, OnlyTheExactSettingsKeyIsSkipped) {
  putRaw("_config", R"({"ExecMode":1})");
  // Keys are compared with case: of the three records only "_config" is held back, and the other
  // two count as setups. "_CONFIG" has no TrID member, so the rows are told apart by Name.
  putRaw("_Config", R"({"TrID":"_Config","Name":"odd case"})");
  putRaw("_CONFIG", R"({"Name":"upper"})");
  Catalogue items = load();
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> names;
  for (const auto& t : items) names.push_back(t->Name);
  // Sorted because the order of the rows is not what this test is about.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"odd case", "upper"}));
}

TEST_F(CatalogueTest, ValueThatDoesNotDecodeStillTakesItsRow) {
  struct Case {
    const char* name;
    const char* value;
    const char* trId;
    std::int32_t port;
  };
  // A bad value costs fields, not the row. In the third case TrID is read as "k", while Port,
  // given as the text "22", stays at 0. The first two cases yield no members at all, so even TrID
  // is empty although the key is "k".
  const Case cases[] = {
      {"not JSON", "this is not json", "", 0},
      {"not an object", "42", "", 0},
      {"one member of the wrong type", R"({"TrID":"k","Port":"22"})", "k", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so the single row expected below can only come from that case's
    // record.
    TempDir dir;
    dataFile = (dir.path() / "config.kv").string();
    putRaw("k", c.value);
    Catalogue items = load();
    ASSERT_EQ(items.size(), 1u);
    const core::Transfer& t = *items[0];
    EXPECT_EQ(t.TrID, c.trId);
    EXPECT_EQ(t.Port, c.port);
    EXPECT_EQ(t.Name, "");
    EXPECT_EQ(t.Password, "");
    EXPECT_EQ(t.Direction, 0);
  }
}

TEST_F(CatalogueTest, StoredSetupLoadsBackWithEveryField) {
  core::Transfer t = setup("a1", "pa55 word");
  ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  Catalogue items = load();
  ASSERT_EQ(items.size(), 1u);
  const core::Transfer& back = *items[0];
  EXPECT_EQ(back.TrID, "a1");
  EXPECT_EQ(back.Name, t.Name);
  EXPECT_EQ(back.Server, t.Server);
  EXPECT_EQ(back.Port, 2222);
  EXPECT_EQ(back.LoginName, "ann");
  EXPECT_EQ(back.Password, "pa55 word");
  EXPECT_EQ(back.LocalDir, t.LocalDir);
  EXPECT_EQ(back.Direction, 0);
  // Not set by setup(): it is derived from Direction 0.
  EXPECT_EQ(back.DirectionStr, "->");
  EXPECT_EQ(back.RemoteDir, t.RemoteDir);
  EXPECT_EQ(back.LastRunTime, "carried");
}

// A key file's path travels with its setup through the data file and the
// JSON and CSV exchange; its passphrase is protected as a password is, and
// an empty one stays empty. The key itself is never read into a record.
TEST_F(CatalogueTest, KeyFilePathTravelsAndItsPassphraseIsProtected) {
  core::Transfer withPhrase = setup("k1", "key passphrase");
  withPhrase.KeyFile = "/home/ann/.ssh/id_ed25519";
  core::Transfer withoutPhrase = setup("k2", "");
  withoutPhrase.KeyFile = "C:\\Users\\ann\\.ssh\\id_ecdsa";
  ASSERT_TRUE(core::storeTransfer(dataFile, withPhrase).isOk());
  ASSERT_TRUE(core::storeTransfer(dataFile, withoutPhrase).isOk());
  // Searches the whole file, not just the live value, so a clear copy anywhere in it would be
  // found.
  EXPECT_EQ(readFile(dataFile).find("key passphrase"), std::string::npos);
  EXPECT_NE(storedBytes("k2").find(R"("Password":"")"), std::string::npos);

  std::stringstream exported;
  {
    auto store = open();
    ASSERT_TRUE(store->ExportJSON(exported).isOk());
    store->Close();
  }
  // The path is exported in the clear, while the passphrase leaves only in its protected form.
  EXPECT_NE(exported.str().find(R"("KeyFile":"/home/ann/.ssh/id_ed25519")"), std::string::npos);
  EXPECT_EQ(exported.str().find("key passphrase"), std::string::npos);

  // Beside the same protection key: the passphrase opens there.
  const std::string jsonData = (tmp.path() / "json.kv").string();
  const std::string csvData = (tmp.path() / "csv.kv").string();
  {
    std::unique_ptr<kvo::Store> store;
    ASSERT_TRUE(kvo::Store::New(jsonData, store).isOk());
    // The str() calls above copy the text without moving the read position, so the import still
    // starts at the first byte.
    ASSERT_TRUE(store->ImportJSON(exported).isOk());
    store->Close();
  }
  {
    std::unique_ptr<kvo::Store> store;
    ASSERT_TRUE(kvo::Store::New(csvData, store).isOk());
    // Each row leaves one of the two fields empty: c1 has a key file and no passphrase, c2 a
    // password and no key file. An empty column must load as an empty string.
    std::stringstream csv(
        "TrID,Name,Server,Port,LoginName,Password,KeyFile\n"
        "c1,From CSV,h,22,ann,,/home/ann/.ssh/id_rsa\n"
        "c2,No key,h,22,ann,pw,\n");
    ASSERT_TRUE(store->ImportCSV(csv, 0).isOk());
    store->Close();
  }
  // Indexes the rows by TrID, so the checks do not depend on the order in which the store returns
  // them.
  auto byId = [](const std::string& file) {
    Catalogue items;
    EXPECT_TRUE(core::loadCatalogue(file, items).isOk());
    std::map<std::string, std::shared_ptr<core::Transfer>> out;
    for (const auto& r : items) out[r->TrID] = r;
    return out;
  };
  auto json = byId(jsonData);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json["k1"]->KeyFile, withPhrase.KeyFile);
  EXPECT_EQ(json["k1"]->Password, "key passphrase");  // the same user's protection
  EXPECT_EQ(json["k2"]->KeyFile, withoutPhrase.KeyFile);
  EXPECT_EQ(json["k2"]->Password, "");
  auto csv = byId(csvData);
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_EQ(csv["c1"]->KeyFile, "/home/ann/.ssh/id_rsa");
  EXPECT_EQ(csv["c1"]->Password, "");
  EXPECT_EQ(csv["c2"]->KeyFile, "");
}

TEST_F(CatalogueTest, DirectionTextIsSetAndEscapedInTheFile) {
  const struct {
    std::int32_t direction;
    const char* text;
    const char* inFile;
  } cases[] = {{0, "->", R"("DirectionStr":"-\u003e")"}, {1, "<-", R"("DirectionStr":"\u003c-")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    core::Transfer t = setup("d" + std::to_string(c.direction), "", c.direction);
    // Storing derives the text from Direction and overwrites this value, in the caller's record as
    // well as in the file. That is why storeTransfer needs a record it can change.
    t.DirectionStr = "stale";
    ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
    EXPECT_EQ(t.DirectionStr, c.text);
    EXPECT_NE(storedBytes(t.TrID).find(c.inFile), std::string::npos) << storedBytes(t.TrID);
  }
}

TEST_F(CatalogueTest, PasswordIsNeverInTheDataFileInTheClear) {
  core::Transfer t = setup("p1", "Correct-Horse-Battery");
  ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  EXPECT_EQ(t.Password, "Correct-Horse-Battery");  // memory keeps the clear text
  EXPECT_EQ(readFile(dataFile).find("Correct-Horse"), std::string::npos);
  // Parsed so that the member is compared as a value, free of JSON escapes: it must be neither
  // empty nor the clear password.
  nlohmann::json stored = nlohmann::json::parse(storedBytes("p1"));
  const std::string member = stored["Password"];
  EXPECT_FALSE(member.empty());
  EXPECT_NE(member, t.Password);
  // The first store of a password also creates the key file, readable and writable by its owner
  // only.
  EXPECT_EQ(qbxtest::modeOf(keyFile), 0600u);
}

TEST_F(CatalogueTest, EmptyPasswordIsStoredEmpty) {
  core::Transfer t = setup("e1", "");
  ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  // An empty password is not encrypted, so a setup without one can be recognised in the file.
  EXPECT_NE(storedBytes("e1").find(R"("Password":"")"), std::string::npos);
  EXPECT_EQ(load().at(0)->Password, "");
}

TEST_F(CatalogueTest, LegacyClearTextPasswordLoadsUnchanged) {
  // A password that is not in the protected form is taken as clear text and handed on as it is,
  // with no error.
  putRaw("old", R"({"TrID":"old","Name":"Legacy","Password":"hunter2"})");
  Catalogue items = load();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Password, "hunter2");
  // Saved again, it is stored protected.
  ASSERT_TRUE(core::storeTransfer(dataFile, *items[0]).isOk());
  EXPECT_EQ(storedBytes("old").find("hunter2"), std::string::npos);
  EXPECT_EQ(load().at(0)->Password, "hunter2");
}

// The data file moved without its key: the setup loads without a password
// and says why, and storing it again keeps the stored password for the day
// its key is back.
TEST_F(CatalogueTest, PasswordProtectedUnderAnotherKeyIsNotTakenForThePassword) {
  core::Transfer t = setup("x1", "elsewhere");
  ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  // Kept to show later that the other folder's load hands over exactly this protected text.
  const std::string member = nlohmann::json::parse(storedBytes("x1"))["Password"];
  // The same data file beside another user's key.
  TempDir other;
  const std::string otherData = (other.path() / "config.kv").string();
  // The copy must come before the seed is stored: storing creates the target file, and copy_file
  // without an overwrite option fails when the target exists.
  fs::copy_file(dataFile, otherData);
  // A password that is not empty makes the store create a key in this folder. x1 then meets a key
  // that exists but does not fit, which is another case than a missing key.
  core::Transfer seed = setup("seed", "makes the other key");
  ASSERT_TRUE(core::storeTransfer(otherData, seed).isOk());
  // Gives null for an unknown id, and otherwise shares the record, so changes made through the
  // result reach the one in the list.
  auto find = [](const Catalogue& items, const std::string& id) {
    auto it =
        std::find_if(items.begin(), items.end(), [&](const auto& r) { return r->TrID == id; });
    return it == items.end() ? nullptr : *it;
  };
  Catalogue items;
  ASSERT_TRUE(core::loadCatalogue(otherData, items).isOk());
  std::shared_ptr<core::Transfer> moved = find(items, "x1");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Password, "");
  // rfind with position 0 can match only at the start, so this tests for a prefix; the reason that
  // follows it is left open.
  EXPECT_EQ(moved->passwordError.rfind("the stored password cannot be decrypted: ", 0), 0u)
      << moved->passwordError;
  // The protected text stays in the record beside the empty Password. Without it the next store
  // could only write an empty password and the old one would be lost.
  EXPECT_EQ(moved->lockedPassword, member);
  EXPECT_EQ(find(items, "seed")->passwordError, "");

  // Edited there without typing a password: the stored one stays as it was.
  moved->Name = "renamed";
  ASSERT_TRUE(core::storeTransfer(otherData, *moved).isOk());
  // Back beside the first key, which is still in this folder. That the password opens again proves
  // the other folder's store wrote the protected text unchanged.
  fs::copy_file(otherData, dataFile, fs::copy_options::overwrite_existing);
  items = load();
  ASSERT_NE(find(items, "x1"), nullptr);
  EXPECT_EQ(find(items, "x1")->Name, "renamed");
  EXPECT_EQ(find(items, "x1")->Password, "elsewhere");

  // A password typed anew replaces it.
  ASSERT_TRUE(core::loadCatalogue(otherData, items).isOk());
  // A Password that is not empty wins over lockedPassword and is protected under this folder's
  // key, so the next load opens it and reports no error.
  find(items, "x1")->Password = "typed again";
  ASSERT_TRUE(core::storeTransfer(otherData, *find(items, "x1")).isOk());
  ASSERT_TRUE(core::loadCatalogue(otherData, items).isOk());
  EXPECT_EQ(find(items, "x1")->Password, "typed again");
  EXPECT_EQ(find(items, "x1")->passwordError, "");
}

TEST_F(CatalogueTest, ProtectionFailureWritesNothingAndSaysWhy) {
  // This store makes both the data file and the key file; the failure below then comes from the
  // key's mode alone.
  core::Transfer first = setup("f1", "first");
  ASSERT_TRUE(core::storeTransfer(dataFile, first).isOk());
  const std::string before = readFile(dataFile);
  // A key file that other users could read is refused, also for root.
  chmod(keyFile.c_str(), 0644);

  core::Transfer t = setup("f2", "Sup3r-Secret");
  // Starts at None so that the value checked below can only have been set by the call.
  core::StoreFailure failure = core::StoreFailure::None;
  core::Status s = core::storeTransfer(dataFile, t, &failure);
  EXPECT_FALSE(s.isOk());
  EXPECT_EQ(failure, core::StoreFailure::Protect);
  // The message has to say that nothing was stored and name the key file at fault, but must not
  // repeat any of the password.
  EXPECT_NE(s.message().find("not stored"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find(keyFile), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("Sup3r"), std::string::npos) << s.message();
  EXPECT_EQ(readFile(dataFile), before);
}

TEST_F(CatalogueTest, ProtectionFailureOnFirstStoreCreatesNoDataFile) {
  // A directory at the key's path makes protection fail whatever the user's rights. It has to fail
  // before anything creates the data file, or an empty one would stay behind.
  fs::create_directory(keyFile);  // the key can be neither made nor read
  core::Transfer t = setup("n1", "pw");
  EXPECT_FALSE(core::storeTransfer(dataFile, t).isOk());
  EXPECT_FALSE(fs::exists(dataFile));
}

TEST_F(CatalogueTest, StoringAgainReplacesTheRecord) {
  core::Transfer t = setup("r1", "one");
  ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  // TrID is unchanged, so the second store goes to the same key and the catalogue shows one row,
  // not two.
  t.Name = "renamed";
  t.Password = "two";
  ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  Catalogue items = load();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Name, "renamed");
  EXPECT_EQ(items[0]->Password, "two");
}

TEST_F(CatalogueTest, BlankIdentifierIsAWriteFailure) {
  // TrID serves as the store key, and an empty one is refused. The password is protected and the
  // file opened without trouble, so the failure is reported as Write, not as Protect or Open.
  core::Transfer t = setup("", "pw");
  core::StoreFailure failure = core::StoreFailure::None;
  EXPECT_FALSE(core::storeTransfer(dataFile, t, &failure).isOk());
  EXPECT_EQ(failure, core::StoreFailure::Write);
}

TEST_F(CatalogueTest, ReloadKeepsStoreOrderAndMakesNewRecords) {
  for (const char* id : {"k1", "k2", "k3", "k4", "k5"}) {
    core::Transfer t = setup(id, "");
    ASSERT_TRUE(core::storeTransfer(dataFile, t).isOk());
  }
  putRaw("_config", "{}");
  auto store = open();
  std::vector<std::string> keys = store->GetKeys("", -1);
  store->Close();
  // The settings record is among the store's keys but not in the catalogue, so it is removed
  // before the two orders are compared.
  keys.erase(std::remove(keys.begin(), keys.end(), "_config"), keys.end());

  Catalogue first = load();
  std::vector<std::string> ids;
  for (const auto& t : first) ids.push_back(t->TrID);
  EXPECT_EQ(ids, keys);

  // A run may hold records of an earlier reload: they are not touched.
  std::shared_ptr<core::Transfer> held = first[0];
  held->Name = "held by a run";
  Catalogue second = load();
  // A reload builds new objects instead of refilling the old ones. Otherwise a run that holds a
  // record would see its fields change, or the list would show the run's own edits.
  EXPECT_NE(second[0].get(), held.get());
  EXPECT_EQ(held->Name, "held by a run");
  EXPECT_NE(second[0]->Name, "held by a run");
}

TEST_F(CatalogueTest, DeletedSetupIsGone) {
  core::Transfer a = setup("a", "");
  core::Transfer b = setup("b", "");
  ASSERT_TRUE(core::storeTransfer(dataFile, a).isOk());
  ASSERT_TRUE(core::storeTransfer(dataFile, b).isOk());
  ASSERT_TRUE(core::deleteTransfer(dataFile, "a").isOk());
  Catalogue items = load();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->TrID, "b");
  // Deleting a key that is not there still succeeds.
  EXPECT_TRUE(core::deleteTransfer(dataFile, "never").isOk());
}

TEST_F(CatalogueTest, DataFileThatCanNotBeOpenedIsAnError) {
  // The parent folders do not exist, so the file can be neither opened nor created.
  const std::string missing = (tmp.path() / "no" / "such" / "config.kv").string();
  Catalogue items = {std::make_shared<core::Transfer>()};
  EXPECT_FALSE(core::loadCatalogue(missing, items).isOk());
  // A failed load leaves the caller's list as it was, unlike a load that succeeds with no setups,
  // which empties it.
  EXPECT_EQ(items.size(), 1u);

  // The password is empty and needs no protection, so the failure reported is that of the open.
  core::Transfer t = setup("m", "");
  core::StoreFailure failure = core::StoreFailure::None;
  EXPECT_FALSE(core::storeTransfer(missing, t, &failure).isOk());
  EXPECT_EQ(failure, core::StoreFailure::Open);
  // Reset, or the value left by the store above would satisfy the next check.
  failure = core::StoreFailure::None;
  EXPECT_FALSE(core::deleteTransfer(missing, "m", &failure).isOk());
  EXPECT_EQ(failure, core::StoreFailure::Open);
}

}  // namespace
