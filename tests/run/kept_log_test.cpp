// SPDX-License-Identifier: MIT
// The kept log on disk: the lines as written, the owner-only file, the
// rotation at its limit with five files kept, and two writers on one file
// (the window and the runner).
#include "run/kept_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;

class KeptLogTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = platform::utf8Of(tmp_.path() / "quorbelix.log"); }

  static std::string read(const std::string& path) {
    std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A log line that starts with `tag` and takes `size` bytes in the file
  // (its "\r\n" written as one line feed).
  static std::string line(const std::string& tag, std::size_t size) {
    std::string s = tag;
    s.resize(size - 1, '.');
    return s + "\r\n";
  }
  std::string rotated(int n) const { return path_ + "." + std::to_string(n); }

  qbxtest::TempDir tmp_;
  std::string path_;
};

#ifndef _WIN32
TEST_F(KeptLogTest, LinesEndInALineFeedAndTheFileIsTheOwnersOnly) {
  ::umask(022);
  core::KeptLog log(path_);
  log.append("2026-03-07 10:05:00 +0100 CET Started\r\n");
  log.append("2026-03-07 10:05:01 +0100 CET Finished.\r\n");
  EXPECT_EQ(read(path_),
            "2026-03-07 10:05:00 +0100 CET Started\n2026-03-07 10:05:01 +0100 CET Finished.\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeptLogTest, AnExistingFileIsAppendedToAndMadePrivate) {
  { std::ofstream(path_) << "from yesterday\n"; }
  ::chmod(path_.c_str(), 0644);
  core::KeptLog(path_).append("today\r\n");
  EXPECT_EQ(read(path_), "from yesterday\ntoday\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// A user's folder may have any name; on Windows the log's path reaches the
// system as UTF-16, whatever the ANSI code page holds.
TEST_F(KeptLogTest, AFolderWithANonAsciiNameHoldsTheLogAndItsCopies) {
  const fs::path dir = tmp_.path() / platform::pathFromUtf8("J\u00fcrgen \u65e5\u672c \u0416");
  fs::create_directories(dir);
  path_ = platform::utf8Of(dir / "quorbelix.log");
  core::KeptLog log(path_);
  log.append("first\r\n");
  EXPECT_EQ(read(path_), "first\n");
  log.append(line("big ", core::KeptLog::kLimit - 6));  // fills the file
  log.append("after\r\n");                              // and rotates it
  EXPECT_EQ(read(path_), "after\n");
  EXPECT_EQ(read(rotated(1)).substr(0, 10), "first\nbig ");
}

TEST_F(KeptLogTest, RotatesAtTheLimitAndKeepsFiveFiles) {
  constexpr std::size_t kLine = 4096;
  constexpr std::size_t kPerFile = core::KeptLog::kLimit / kLine;  // lines that fill a file exactly
  core::KeptLog log(path_);
  // Seven files' worth: the first file's lines must have been dropped, the
  // second's are the oldest kept.
  for (std::size_t file = 0; file < 7; ++file) {
    for (std::size_t i = 0; i < kPerFile; ++i)
      log.append(line("f" + std::to_string(file) + " ", kLine));
  }
  EXPECT_EQ(fs::file_size(path_), core::KeptLog::kLimit);
  EXPECT_EQ(read(path_).substr(0, 3), "f6 ");
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(fs::exists(rotated(n))) << n;
    EXPECT_EQ(fs::file_size(rotated(n)), core::KeptLog::kLimit) << n;
    EXPECT_EQ(read(rotated(n)).substr(0, 3), "f" + std::to_string(6 - n) + " ") << n;
  }
  EXPECT_FALSE(fs::exists(rotated(6)));
  // One more line starts a new file: the limit is never passed.
  log.append(line("f7 ", kLine));
  EXPECT_EQ(fs::file_size(path_), kLine);
  EXPECT_EQ(read(rotated(1)).substr(0, 3), "f6 ");
}

TEST_F(KeptLogTest, TwoWritersShareTheFileAndSeeEachOthersRotation) {
  core::KeptLog window(path_);
  core::KeptLog runner(path_);
  window.append("window\r\n");
  runner.append("runner\r\n");
  EXPECT_EQ(read(path_), "window\nrunner\n");

  const std::string big = line("big ", core::KeptLog::kLimit - 15);
  window.append(big);          // the file is now full
  runner.append("after\r\n");  // the runner rotates it
  window.append("next\r\n");   // and the window writes into the new one
  EXPECT_EQ(read(path_), "after\nnext\n");
  EXPECT_EQ(read(rotated(1)), "window\nrunner\n" + big.substr(0, big.size() - 2) + "\n");
}

TEST_F(KeptLogTest, AnUnwritableFileLosesTheLineQuietly) {
  fs::create_directories(path_);  // a folder where the file should be
  core::KeptLog log(path_);
  log.append("lost\r\n");
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
