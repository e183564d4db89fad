// SPDX-License-Identifier: MIT
#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using qbxtest::readFile;
using qbxtest::TempDir;
using qbxtest::writeFile;
using qbxtest::fs::path;

// Checks the rename that puts a finished temporary file in its target's place, for one file and
// for a list. Each test lays out real files in a fresh folder, makes the call and reads both names
// back: a move that succeeds leaves the new bytes under the target and no temporary name, and one
// that fails leaves the target's old content. The list form also reports how many moves were done,
// with rename and sync errors kept apart, so a caller can tell which temporary files are still
// there.
TEST(ReplaceFileTest, TakesThePlaceOfTheTargetOrMakesIt) {
  TempDir dir;
  for (const bool existed : {true, false}) {
    const path target = dir.path() / (existed ? "old" : "new");
    if (existed) writeFile(target, "a much longer old content");
    writeFile(dir.path() / ".tmp", "new");

    ASSERT_TRUE(platform::replaceFile((dir.path() / ".tmp").string(), target.string()).isOk());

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

  ASSERT_TRUE(
      platform::replaceFile((dir.path() / "in" / ".a.tmp").string(), target.string()).isOk());

  // is_symlink looks at the name itself without following it. Reading the target alone could not
  // tell a replaced link from a write that went through it.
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
  // The source exists this time, but a regular file cannot be renamed over a folder.
  const platform::Error ontoFolder =
      platform::replaceFile((dir.path() / ".tmp").string(), (dir.path() / "folder").string());

  // An Error converts to true when it holds a failure, the reverse of isOk().
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "rename " + (dir.path() / ".missing").string() + " to " +
                                   target.string() + ": No such file or directory");
  EXPECT_TRUE(ontoFolder);
  EXPECT_EQ(readFile(target), "kept");
  EXPECT_EQ(readFile(dir.path() / ".tmp"), "copy");  // left for the caller to remove
}

// Copies bound for one folder go in order up to the first that fails; the
// ones after it are left for the caller, and the error names the failed one.
TEST(ReplaceFilesTest, GoInOrderUpToTheFirstThatFails) {
  struct Case {
    const char* name;
    const char* missing;  // the temporary file not written, or none
    // Moves done before the failure, which is also the index of the failed one: with b missing
    // only a is done, so this is 1 and moves[1] is named in the error.
    std::size_t renamed;
  };
  const Case cases[] = {{"all", "", 3}, {"middle", "b", 1}, {"first", "a", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<platform::FileMove> moves;
    for (const std::string n : {"a", "b", "c"}) {
      const path temp = dir.path() / ("." + n + ".tmp");
      // Compares text, not pointers, as n is a std::string; the empty entry of the first case
      // matches no name, so all three files are written.
      if (n != c.missing) writeFile(temp, "new " + n);
      writeFile(dir.path() / n, "old " + n);
      moves.push_back({temp.string(), (dir.path() / n).string()});
    }

    const platform::MovesDone done = platform::replaceFiles(moves);

    EXPECT_EQ(done.renamed, c.renamed);
    EXPECT_FALSE(done.syncError);
    EXPECT_EQ(bool(done.renameError), c.renamed < moves.size());
    if (done.renameError) {
      EXPECT_EQ(done.renameError.message(), "rename " + moves[c.renamed].temp + " to " +
                                                moves[c.renamed].target +
                                                ": No such file or directory");
    }
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const std::string n(1, static_cast<char>('a' + i));
      EXPECT_EQ(readFile(moves[i].target), (i < c.renamed ? "new " : "old ") + n) << n;
      // Strictly greater, because the failed move has no temporary file either. With b missing,
      // .a.tmp was renamed away, .b.tmp was never written and just .c.tmp is left.
      EXPECT_EQ(qbxtest::fs::exists(moves[i].temp), i > c.renamed) << n;
    }
  }
}

}  // namespace
