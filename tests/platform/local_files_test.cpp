// SPDX-License-Identifier: MIT
// The local file layer on its own, on either system: the Windows build runs
// these under wine, where no transfer can run, so they are what proves the
// Windows half of a download's copy and an upload's source there.
#include "platform/local_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/durable_file.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Bytes that differ from offset to offset, so a misplaced chunk shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return out;
}

class LocalFilesTest : public ::testing::Test {
 protected:
  // A folder whose name no ANSI code page spells, as a user's may be.
  LocalFilesTest()
      : dir_(
            platform::utf8Of(tmp_.path() / platform::pathFromUtf8("\u00dcbertrag \u65e5 \u0416"))) {
    fs::create_directories(platform::pathFromUtf8(dir_));
  }

  std::string at(const std::string& name) const { return core::joinLocal(dir_, name); }

  static void write(const std::string& path, const std::string& data) {
    std::ofstream out(platform::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << data;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Strings names() const {
    Strings out;
    EXPECT_TRUE(core::listFolder(dir_, out).isOk());
    return out;
  }

  qbxtest::TempDir tmp_;
  std::string dir_;
};

// Both systems' rules run everywhere, so a Linux build checks the Windows
// joins that a download's and an upload's paths are made of.
TEST(JoinPathTest, JoinsAndCleansByEachSystemsRules) {
  struct Case {
    bool windowsRules;
    const char* dir;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {false, "/data/in", "a.txt", "/data/in/a.txt"},
      {false, "/data//in/", "./a", "/data/in/a"},
      {false, "/data/in", "../a", "/data/a"},
      {false, "/", "../../a", "/a"},  // nothing lies above the root
      {false, "in", "../../a", "../a"},
      {false, "", "a", "a"},
      {false, "in", "..", "."},
      {false, "/", ".", "/"},
      {false, "/in", "a\\b", "/in/a\\b"},  // a backslash is part of a Linux name
      {true, "C:\\data\\in", "a.txt", "C:\\data\\in\\a.txt"},
      {true, "C:/data//in/", "./a", "C:\\data\\in\\a"},
      {true, "C:\\", "..\\a", "C:\\a"},
      {true, "C:", "a", "C:\\a"},
      {true, "C:in", "..", "C:."},
      {true, "\\in", "a/b", "\\in\\a\\b"},
      {true, "", "a", "a"},
      {true, "\\\\server\\share\\in", "a.txt", "\\\\server\\share\\in\\a.txt"},
      {true, "//server/share/in/", "./a", "\\\\server\\share\\in\\a"},
      {true, "\\\\server\\share", "..\\a", "\\\\server\\share\\a"},  // the share is the top
      {true, "\\\\server\\share", "..", "\\\\server\\share\\"},
      {true, "\\\\?\\C:\\in", "a", "\\\\?\\C:\\in\\a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::joinPath(c.dir, c.name, c.windowsRules), c.joined)
        << (c.windowsRules ? "Windows: " : "Linux: ") << c.dir << " + " << c.name;
  }
}

TEST_F(LocalFilesTest, ACopyReplacesTheTargetWholeAndLeavesNoTemporaryName) {
  const std::string target = at("Ziel-\u00df \u00e9t\u00e9.bin");
  write(target, "the old content");
  std::unique_ptr<core::LocalFile> copy;
  ASSERT_TRUE(core::LocalFile::createTemporary(target, copy).isOk());
  ASSERT_NE(copy, nullptr);
  // Beside the target, hidden by its leading dot, named after it.
  EXPECT_EQ(platform::pathFromUtf8(copy->path()).parent_path(),
            platform::pathFromUtf8(target).parent_path());
  EXPECT_EQ(
      platform::utf8Of(platform::pathFromUtf8(copy->path()).filename())
          .rfind("." + platform::utf8Of(platform::pathFromUtf8(target).filename()) + ".qbx-", 0),
      0u)
      << copy->path();
  const std::string data = pattern((3u << 20) + 17);
  // In pieces, as a download writes what each read gives.
  for (std::size_t at = 0; at < data.size(); at += 65536)
    ASSERT_TRUE(
        copy->write(data.data() + at, std::min<std::size_t>(65536, data.size() - at)).isOk());
  ASSERT_TRUE(copy->sync().isOk());
  ASSERT_TRUE(copy->close().isOk());
  EXPECT_TRUE(copy->close().isOk());  // closing twice is harmless
  const std::string temp = copy->path();
  copy.reset();
  ASSERT_FALSE(platform::replaceFile(temp, target));
  EXPECT_TRUE(read(target) == data);
  EXPECT_EQ(names(), Strings{"Ziel-\u00df \u00e9t\u00e9.bin"});
}

TEST_F(LocalFilesTest, EveryTemporaryFileIsNewAndNeverAnExistingOne) {
  const std::string target = at("a");
  std::unique_ptr<core::LocalFile> first, second;
  ASSERT_TRUE(core::LocalFile::createTemporary(target, first).isOk());
  ASSERT_TRUE(first->write("1", 1).isOk());
  ASSERT_TRUE(core::LocalFile::createTemporary(target, second).isOk());
  EXPECT_NE(first->path(), second->path());
  ASSERT_TRUE(first->close().isOk());
  ASSERT_TRUE(second->close().isOk());
  EXPECT_EQ(read(first->path()), "1");
  EXPECT_EQ(read(second->path()), "");
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(LocalFilesTest, TheListingIsSortedByBytesAndNamesComeBackAsWritten) {
  // No two names alike but for case: Windows would take them for one.
  for (const char* n : {"b", "a", "\u00e4", "C", "[x]", ".hidden", "\u65e5\u672c"}) write(at(n), n);
  fs::create_directory(platform::pathFromUtf8(at("sub")));
  EXPECT_EQ(names(), (Strings{".hidden", "C", "[x]", "a", "b", "sub", "\u00e4", "\u65e5\u672c"}));
  for (const std::string& n : names()) {
    SCOPED_TRACE(n);
    EXPECT_EQ(core::entryKind(at(n)),
              n == "sub" ? core::EntryKind::Folder : core::EntryKind::RegularFile);
  }
}

TEST_F(LocalFilesTest, AFolderThatIsNotThereOrNotAFolderIsNamedInTheError) {
  Strings out;
  const std::string missing = at("gone");
  core::Status s = core::listFolder(missing, out);
  EXPECT_EQ(s.message(), "local folder " + missing + " does not exist");
  write(at("plain"), "x");
  s = core::checkFolder(at("plain"));
  EXPECT_EQ(s.message(), "local folder " + at("plain") + " is not a folder");
  EXPECT_EQ(core::checkFolder("").message(), "no local folder is set");
  EXPECT_TRUE(core::checkFolder(dir_).isOk());
}

TEST_F(LocalFilesTest, ASourceIsReadWholeAndItsIdentityFollowsItsChanges) {
  const std::string path = at("quelle \u00f1.txt");
  const std::string data = pattern(200000);
  write(path, data);
  std::unique_ptr<core::LocalFile> src;
  core::EntryKind kind = core::EntryKind::Unknown;
  ASSERT_TRUE(core::LocalFile::openSource(path, src, kind).isOk());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(kind, core::EntryKind::RegularFile);
  std::string got;
  std::vector<char> buf(70000);
  for (;;) {
    std::size_t n = 0;
    ASSERT_TRUE(src->read(buf.data(), buf.size(), n).isOk());
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  EXPECT_TRUE(got == data);

  core::FileIdentity held, named;
  ASSERT_TRUE(src->identity(held).isOk());
  ASSERT_TRUE(core::pathIdentity(path, named).isOk());
  EXPECT_EQ(held, named);
  EXPECT_EQ(held.size, data.size());
  // A producer that appends changes what the name shows.
  {
    std::ofstream more(platform::pathFromUtf8(path), std::ios::binary | std::ios::app);
    more << "more";
  }
  ASSERT_TRUE(core::pathIdentity(path, named).isOk());
  EXPECT_NE(held, named);
  EXPECT_EQ(named.size, data.size() + 4);
}

TEST_F(LocalFilesTest, AWriterHoldingTheFileIsSeenAndRemovalWaitsForNoOne) {
  const std::string path = at("w");
  write(path, "w");
  std::unique_ptr<core::LocalFile> src;
  core::EntryKind kind = core::EntryKind::Unknown;
  ASSERT_TRUE(core::LocalFile::openSource(path, src, kind).isOk());
  {
    std::ofstream writer(platform::pathFromUtf8(path), std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    EXPECT_NE(src->writers(), core::LocalFile::Writers::None);
  }
  // Our own handle, open for reading only, is no writer.
  EXPECT_NE(src->writers(), core::LocalFile::Writers::Some);
  ASSERT_TRUE(src->close().isOk());
  ASSERT_TRUE(core::removeFile(path).isOk());
  EXPECT_TRUE(names().empty());
  // The system's reason follows the operation and the path.
  const core::Status again = core::removeFile(path);
  EXPECT_EQ(again.message().rfind("remove " + path + ": ", 0), 0u) << again.message();
}

}  // namespace
