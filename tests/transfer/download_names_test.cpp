// SPDX-License-Identifier: MIT
// What a download never receives, and the stale temporary files it removes
// from its local folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "transfer/download.h"
#include "transfer/fake_sftp_client.h"

namespace {

using qbx::test::FakeSftpClient;
using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using Strings = std::vector<std::string>;

// Runs one download pass at a time from a fake server folder "out" into a scratch folder on disk.
// Each test fills both sides, calls run(), then compares the logged lines, in order, with the
// files left on either side. The settings made in SetUp() are shared by the tests, while the
// folder contents are their own.
class DownloadNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.root.empty());
    local = scratch.dir("local");
    fs.addEmptyDir("out");
    tr.Name = "Nightly";
    tr.LocalDir = local;
    tr.RemoteDir = "out";
  }
  core::Status run() { return core::receive(tr, fs, h.ctx); }

  LocalScratch scratch;
  std::string local;
  FakeSftpClient fs;
  PassHarness h;
  core::Transfer tr;
};

// Sets access and modification time to `age` before now, in whole seconds. The ASSERT leaves only
// this helper, not the calling test.
void setAge(const std::string& path, std::chrono::hours age) {
  const auto t = std::chrono::system_clock::now() - age;
  const std::int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(DownloadNamesTest, TemporaryFilesAreNeverReceivedAndStaleLocalOnesAreRemoved) {
  const std::string partners = ".report.csv.qbx-0123456789abcdef";
  fs.addFile("out", partners, "half of an upload in progress");
  fs.addFile("out", "whole", "whole");
  const std::string stale = ".old.qbx-00000000000000aa";
  const std::string young = ".new.qbx-00000000000000bb";
  LocalScratch::write(local + "/" + stale, "left by a killed run");
  LocalScratch::write(local + "/" + young, "a copy in progress");
  // Two hours is past the one-hour limit named in the log line below; the young file keeps the
  // time of its writing and so must survive.
  setAge(local + "/" + stale, std::chrono::hours(2));

  ASSERT_TRUE(run().isOk());

  // The stale local file is reported before the entries of the remote folder, which follow in the
  // order they were added.
  EXPECT_EQ(
      h.messages,
      (Strings{"Nightly removed '" + stale +
                   "': a temporary file left by an interrupted copy, unchanged for an hour",
               "Nightly kept '" + partners + "': it is the temporary file of a copy in progress",
               "Nightly received 'whole'"}));
  EXPECT_EQ(LocalScratch::names(local), (Strings{young, "whole"}));
  EXPECT_EQ(fs.names("out"), Strings{partners});
}

// The two names differ only in case, so on a file system that ignores case the second copy would
// overwrite the first. The first one listed moves, and the other must stay on the server, even
// where the local disk could hold both.
TEST_F(DownloadNamesTest, NamesThatFoldIntoOneAreReceivedOnePerPass) {
  fs.addFile("out", "Report.csv", "upper");
  fs.addFile("out", "report.csv", "lower");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(h.messages, (Strings{"Nightly received 'Report.csv'",
                                 "Nightly kept 'report.csv': its name and 'Report.csv', moved in "
                                 "this pass, may be one file at the destination; a later pass "
                                 "moves it"}));
  EXPECT_EQ(fs.names("out"), Strings{"report.csv"});
  EXPECT_EQ(LocalScratch::read(local + "/Report.csv"), "upper");
}

}  // namespace
