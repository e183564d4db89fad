// SPDX-License-Identifier: MIT
#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"

namespace {

using qbxtest::readFile;
using qbxtest::TempDir;
using qbxtest::writeFile;
using qbxtest::fs::path;

TEST(ReplaceFileTest, TakesThePlaceOfTheTargetOrMakesIt) {
  TempDir dir;
  for (const bool existed : {true, false}) {
    const path target = dir.path() / (existed ? "old" : "new");
    if (existed) writeFile(target, "a much longer old content");
    writeFile(dir.path() / ".tmp", "new");

    ASSERT_TRUE(platform::replaceFile((dir.path() / ".tmp").string(), target.string()).ok());

    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(qbxtest::fs::exists(dir.path() / ".tmp"));
  }
}

// A link under the target's name is replaced itself: what it led to (a file
// outside the folder) keeps its content.
TEST(ReplaceFileTest, ReplacesALinkAndLeavesWhatItLedTo) {
  TempDir dir;
  const path outside = dir.path() / "outside";
  writeFile(outside, "not ours");
  qbxtest::fs::create_directory(dir.path() / "in");
  const path target = dir.path() / "in" / "a";
  qbxtest::fs::create_symlink(outside, target);
  writeFile(dir.path() / "in" / ".a.tmp", "copy");

  ASSERT_TRUE(platform::replaceFile((dir.path() / "in" / ".a.tmp").string(), target.string()).ok());

  EXPECT_FALSE(qbxtest::fs::is_symlink(target));
  EXPECT_EQ(readFile(target), "copy");
  EXPECT_EQ(readFile(outside), "not ours");
}

TEST(ReplaceFileTest, FailureLeavesTheTargetAsItWas) {
  TempDir dir;
  const path target = dir.path() / "a";
  writeFile(target, "kept");
  qbxtest::fs::create_directory(dir.path() / "folder");
  writeFile(dir.path() / ".tmp", "copy");

  const platform::Error missing =
      platform::replaceFile((dir.path() / ".missing").string(), target.string());
  const platform::Error ontoFolder =
      platform::replaceFile((dir.path() / ".tmp").string(), (dir.path() / "folder").string());

  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "rename " + (dir.path() / ".missing").string() + " to " +
                                   target.string() + ": No such file or directory");
  EXPECT_TRUE(ontoFolder);
  EXPECT_EQ(readFile(target), "kept");
  EXPECT_EQ(readFile(dir.path() / ".tmp"), "copy");  // left for the caller to remove
}

}  // namespace
