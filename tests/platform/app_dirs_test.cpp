// SPDX-License-Identifier: MIT
#include "platform/app_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace {

using qbxtest::modeOf;
using qbxtest::ScopedEnv;
using qbxtest::ScopedUmask;
using qbxtest::TempDir;
namespace fs = std::filesystem;

// Runs platform::AppDataDir inside throwaway folders, steering it through XDG_CONFIG_HOME and
// HOME, then reads the returned path, the folder modes and the file contents back from disk. The
// environment has to be set before the call, so each fixture test first builds its folder layout,
// then its ScopedEnv, and calls last. A separate test without the fixture compares the program's
// own path, folder and resource path with what /proc/self/exe leads to.
class AppDataDirTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // A common umask: folders made with the system's defaults would be 0755.
  ScopedUmask mask{022};
};

TEST_F(AppDataDirTest, FirstStartMakesEveryMissingFolderPrivate) {
  const fs::path cfg = tmp.path() / "cfg";
  ScopedEnv xdg("XDG_CONFIG_HOME", cfg.string());
  std::string path;
  platform::Error err = platform::AppDataDir("Brelloc", "quorbelix", path);
  ASSERT_TRUE(err.isOk()) << err.message();
  EXPECT_EQ(path, (cfg / "Brelloc" / "quorbelix").string());
  EXPECT_TRUE(fs::is_directory(path));
  // The XDG base was missing as well, so it counts among the folders made and must be as private
  // as the two below it.
  EXPECT_EQ(modeOf(cfg), 0700u);
  EXPECT_EQ(modeOf(cfg / "Brelloc"), 0700u);
  EXPECT_EQ(modeOf(cfg / "Brelloc" / "quorbelix"), 0700u);
}

TEST_F(AppDataDirTest, ExistingFoldersAreKeptAndMadePrivate) {
  const fs::path cfg = tmp.path() / "cfg";
  fs::create_directories(cfg / "Brelloc" / "quorbelix");
  // chmod ignores the umask, so the folders start exactly this open: others may read the first,
  // and the group may also write to the second.
  chmod((cfg / "Brelloc").c_str(), 0755);
  chmod((cfg / "Brelloc" / "quorbelix").c_str(), 0775);
  qbxtest::writeFile(cfg / "Brelloc" / "quorbelix" / "config.kv", "kept");
  ScopedEnv xdg("XDG_CONFIG_HOME", cfg.string());

  std::string path;
  platform::Error err = platform::AppDataDir("Brelloc", "quorbelix", path);
  ASSERT_TRUE(err.isOk()) << err.message();
  EXPECT_EQ(modeOf(cfg / "Brelloc"), 0700u);
  EXPECT_EQ(modeOf(path), 0700u);
  EXPECT_EQ(qbxtest::readFile(fs::path(path) / "config.kv"), "kept");
  // A second call on the finished folder is no error either.
  EXPECT_TRUE(platform::AppDataDir("Brelloc", "quorbelix", path).isOk());
}

TEST_F(AppDataDirTest, WithoutUsableXdgFolderUsesDotConfigInHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
  };
  // A relative value is ignored, not resolved against the working directory, as the XDG rules
  // demand; all three cases must end in the same place under HOME.
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"relative", "rel/cfg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case: .config is missing every time, so the mode check sees a folder
    // made by this call.
    TempDir home;
    ScopedEnv homeEnv("HOME", home.str());
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    std::string path;
    platform::Error err = platform::AppDataDir("Brelloc", "quorbelix", path);
    ASSERT_TRUE(err.isOk()) << err.message();
    EXPECT_EQ(path, (home.path() / ".config" / "Brelloc" / "quorbelix").string());
    EXPECT_EQ(modeOf(home.path() / ".config"), 0700u);
  }
}

TEST_F(AppDataDirTest, FileInThePlaceOfTheFolderIsAnError) {
  const fs::path cfg = tmp.path() / "cfg";
  fs::create_directories(cfg / "Brelloc");
  qbxtest::writeFile(cfg / "Brelloc" / "quorbelix", "not a folder");
  ScopedEnv xdg("XDG_CONFIG_HOME", cfg.string());
  std::string path;
  platform::Error err = platform::AppDataDir("Brelloc", "quorbelix", path);
  EXPECT_FALSE(err.isOk());
  EXPECT_NE(err.message().find("quorbelix"), std::string::npos) << err.message();
}

TEST(ExePathTest, NamesThisTestProgram) {
  std::string exe;
  ASSERT_TRUE(platform::ExePath(exe).isOk());
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(platform::ExeDir(), fs::path(exe).parent_path().string());
  // Only the joined path is compared, so no icon has to lie beside the test program.
  EXPECT_EQ(platform::ResPath("app.ico"), (fs::path(exe).parent_path() / "app.ico").string());
}

}  // namespace
