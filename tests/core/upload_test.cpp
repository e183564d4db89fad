// SPDX-License-Identifier: MIT
#include "core/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/fake_sftp_client.h"
#include "core/pass_context.h"
#include "core/status.h"

namespace {

using qbx::test::FakeSftpClient;
using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using Strings = std::vector<std::string>;

// Runs core::send over a scratch local folder and a fake SFTP client, then compares four records:
// the remote calls, the remote contents, the logged lines and what is left in the local folder.
// Tests fill the folder first and then run the pass. Those that need something to happen mid-copy
// set fs.before, which is called with the operation and remote path, so a test can change a source
// or post a stop signal at a chosen step. The progress tests further down build the same pieces by
// hand and read the reports gathered in the harness instead.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with paths
    // built from an empty root.
    ASSERT_FALSE(scratch.root.empty());
    in = scratch.dir("in");
    fs.addEmptyDir("out");
    tr.Name = "Nightly";
    tr.LocalDir = in;
    tr.RemoteDir = "out";
  }

  void put(const std::string& name, const std::string& data) {
    LocalScratch::write(in + "/" + name, data);
  }
  core::Status run() { return core::send(tr, fs, h.ctx); }
  // Gives the paths alone, in call order, while fs.calls holds the operation and path together, as
  // in "create out/a".
  Strings callsOf(const std::string& op) const { return fs.callsOf(op); }

  LocalScratch scratch;
  std::string in;
  FakeSftpClient fs;
  PassHarness h;
  core::Transfer tr;
};

TEST_F(UploadTest, MovesFilesInByteOrderAndLeavesFoldersAlone) {
  // The files are written in a different order from the one expected, so the order has to come
  // from sorting. By byte value '.' (0x2E) precedes 'B' (0x42), which precedes 'a' (0x61); a sort
  // that ignored case would put a.txt ahead of B.txt.
  put("a.txt", "lower");
  put("B.txt", "upper");
  put(".hidden", "dot");
  put("with space \xc3\xa9", "utf8");
  put("empty", "");
  scratch.dir("in/sub");
  put("sub/inner", "stays");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(callsOf("create"), (Strings{"out/.hidden", "out/B.txt", "out/a.txt", "out/empty",
                                        "out/with space \xc3\xa9"}));
  EXPECT_EQ(h.messages,
            (Strings{"Nightly send '.hidden'", "Nightly send 'B.txt'", "Nightly send 'a.txt'",
                     "Nightly send 'empty'", "Nightly send 'with space \xc3\xa9'"}));
  EXPECT_EQ(fs.content("out/a.txt"), "lower");
  EXPECT_EQ(fs.content("out/B.txt"), "upper");
  EXPECT_EQ(fs.content("out/empty"), "");
  // The subfolder is neither recreated remotely nor descended into, so its inner file stays where
  // it was.
  EXPECT_FALSE(fs.exists("out/sub"));
  EXPECT_EQ(LocalScratch::names(in), Strings{"sub"});
  EXPECT_EQ(LocalScratch::read(in + "/sub/inner"), "stays");
}

TEST_F(UploadTest, EachFileIsClosedOnTheServerBeforeItsSourceIsDeleted) {
  put("a", "1");
  put("b", "2");
  std::vector<bool> sourceThereAtClose;
  fs.before = [&](const std::string& op, const std::string& path) {
    // substr(4) strips "out/", turning "out/a" into the local name "a". A source deleted ahead of
    // the close would record false here.
    if (op == "close")
      sourceThereAtClose.push_back(LocalScratch::exists(in + "/" + path.substr(4)));
  };

  ASSERT_TRUE(run().isOk());

  // One file's whole sequence ends before the next create. Interleaved files would break this
  // order and raise maxOpenHandles above 1.
  EXPECT_EQ(fs.calls, (Strings{"create out/a", "write out/a", "fsync out/a", "close out/a",
                               "create out/b", "write out/b", "fsync out/b", "close out/b"}));
  EXPECT_EQ(sourceThereAtClose, (std::vector<bool>{true, true}));
  EXPECT_EQ(fs.maxOpenHandles, 1);  // not thousands of handles for a folder of thousands of files
  EXPECT_EQ(fs.openHandles, 0);
}

TEST_F(UploadTest, NoSyncAskedOfAServerWithoutTheExtension) {
  put("a", "1");
  fs.fsyncOffered = false;
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(fs.calls, (Strings{"create out/a", "write out/a", "close out/a"}));
}

TEST_F(UploadTest, LargeFilesGoToTheClientInLargePieces) {
  std::string big(9 * 1024 * 1024 + 123, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two piece size: 4 MiB
  // leaves a remainder of 94. Neighbouring pieces therefore differ, and one that was swapped or
  // sent twice would show in the content check.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  put("big", big);

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(fs.content("out/big"), big);
  // With fewer than two writes the loop below would check nothing. It leaves out the last write,
  // which is just the remainder and may be of any size.
  ASSERT_GE(fs.writeSizes.size(), 2u);
  for (std::size_t i = 0; i + 1 < fs.writeSizes.size(); ++i) EXPECT_GE(fs.writeSizes[i], 1u << 20);
}

TEST_F(UploadTest, EmptyMissingOrUnsetLocalFolderDoesNothing) {
  for (const std::string& dir : {in, scratch.root + "/missing", std::string()}) {
    tr.LocalDir = dir;
    EXPECT_TRUE(run().isOk()) << dir;
  }
  // Neither record is cleared between the rounds, so these two checks cover all three folders at
  // once.
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_TRUE(h.messages.empty());
}

// Read as a glob pattern, "in[1]*?" would match the folder "in1*?" and not itself: [1] takes the
// '1', * the star and ? the question mark. The pass would then send "other" and miss "mine".
TEST_F(UploadTest, LocalFolderNameIsTakenLiterally) {
  const std::string literal = scratch.dir("in[1]*?");
  const std::string lookalike = scratch.dir("in1*?");
  LocalScratch::write(literal + "/mine", "m");
  LocalScratch::write(lookalike + "/other", "o");
  tr.LocalDir = literal;

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(callsOf("create"), Strings{"out/mine"});
  EXPECT_TRUE(LocalScratch::names(literal).empty());
  EXPECT_EQ(LocalScratch::names(lookalike), Strings{"other"});
}

// The remote path is the folder, a slash and the name, with no tidying: "out/" gives "out//a". The
// source has to be written anew each round because the successful pass before it removed it, and
// the call log is cleared because it accumulates.
TEST_F(UploadTest, RemoteDirIsUsedUnchanged) {
  struct Case {
    std::string remoteDir, created;
  } cases[] = {{".", "./a"}, {"out/", "out//a"}, {"/abs/x", "/abs/x/a"}};
  for (const Case& c : cases) {
    put("a", "x");
    fs.addEmptyDir(c.remoteDir);
    tr.RemoteDir = c.remoteDir;
    fs.calls.clear();
    ASSERT_TRUE(run().isOk()) << c.remoteDir;
    EXPECT_EQ(callsOf("create"), Strings{c.created});
  }
}

TEST_F(UploadTest, ExistingRemoteFileIsOverwritten) {
  // The old content is 25 bytes and the new one 3. Writing without truncating would leave "newuch
  // longer old content".
  fs.addFile("out", "a", "a much longer old content");
  put("a", "new");
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(fs.content("out/a"), "new");
}

// A link is judged by what it points to: one to a file is sent under the link's own name with the
// target's data, and one to a folder is left in place like a folder.
TEST_F(UploadTest, LinksAreFollowed) {
  scratch.dir("elsewhere");
  LocalScratch::write(scratch.root + "/target-file", "t");
  ASSERT_EQ(::symlink((scratch.root + "/target-file").c_str(), (in + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink((scratch.root + "/elsewhere").c_str(), (in + "/link-to-folder").c_str()), 0);

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(callsOf("create"), Strings{"out/link-to-file"});
  EXPECT_EQ(fs.content("out/link-to-file"), "t");
  EXPECT_EQ(LocalScratch::names(in), Strings{"link-to-folder"});
  EXPECT_EQ(LocalScratch::read(scratch.root + "/target-file"),
            "t");  // the link went, not its target
}

// Every way a file's move can fail: the line, and what stays where.
struct FailureCase {
  const char* name;
  const char* op;          // remote operation made to fail, or "" for a local failure
  const char* line;        // expected log line
  bool remoteExists;       // for file "b"
  const char* remoteData;  // when it exists
};

class UploadFailureTest : public UploadTest, public ::testing::WithParamInterface<FailureCase> {};

// The failing file sits in the middle. "a" shows that files finished earlier stay moved, and "c"
// shows that nothing after the failure is tried. Only the path out/b is made to fail, so "a"
// passes through the same operations unharmed.
TEST_P(UploadFailureTest, EndsThePassAndKeepsTheSource) {
  const FailureCase& c = GetParam();
  put("a", "first");
  put("b", "second");
  put("c", "third");
  fs.addFile("out", "b", "previous");
  fs.failOn(c.op, "out/b", "sftp: \"Failure\" (SSH_FX_FAILURE)");

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  // No "send" line appears for "b", since that line is logged only once a file's move is complete.
  // The log line carries a prefix, while the returned status holds the bare client error.
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'", c.line}));
  EXPECT_EQ(s.message(), "sftp: \"Failure\" (SSH_FX_FAILURE)");
  EXPECT_EQ(LocalScratch::names(in), (Strings{"b", "c"}));
  EXPECT_EQ(LocalScratch::read(in + "/b"), "second");
  EXPECT_EQ(fs.exists("out/b"), c.remoteExists);
  if (c.remoteExists) {
    EXPECT_EQ(fs.content("out/b"), c.remoteData);
  }
  EXPECT_FALSE(fs.exists("out/c"));
  // The handle has to be released on the error paths too, even when the close itself is what
  // failed.
  EXPECT_EQ(fs.openHandles, 0);
}

// The remote data shows how far "b" got. A failed create leaves "previous"; a failed write leaves
// an empty file, because create had already truncated it; by fsync and close all of "second" has
// arrived.
INSTANTIATE_TEST_SUITE_P(
    EveryRemoteStep, UploadFailureTest,
    ::testing::Values(
        FailureCase{"Create", "create", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "previous"},
        FailureCase{"Write", "write", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, ""},
        // A copy the server could not sync or close is not known to be safe.
        FailureCase{"Sync", "fsync", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "second"},
        FailureCase{"Close", "close", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "second"}),
    [](const auto& info) { return std::string(info.param.name); });

// The local file has to be opened before the remote one is created, because create truncates and
// would wipe "previous" for a source that can't be read. A dangling link counts as an error that
// ends the pass, not as an entry to skip.
TEST_F(UploadTest, UnreadableSourceLeavesTheRemoteFileAsItWas) {
  fs.addFile("out", "a", "previous");
  ASSERT_EQ(::symlink((in + "/nowhere").c_str(), (in + "/a").c_str()), 0);  // opens with ENOENT
  put("b", "later");

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages,
            Strings{"Error can not open local file: open " + in + "/a: No such file or directory"});
  EXPECT_EQ(fs.content("out/a"), "previous");
  EXPECT_TRUE(callsOf("create").empty());
  EXPECT_EQ(LocalScratch::read(in + "/b"), "later");
}

TEST_F(UploadTest, SourceThatCannotBeDeletedEndsThePassAfterItsCopy) {
  put("a", "first");
  put("b", "second");
  std::string why;
  // Where the scratch folder can't arrange this, the test is skipped with the reason it gave.
  if (!scratch.makeUndeletable(in + "/a", why)) GTEST_SKIP() << why;

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's error text after it is left open.
  EXPECT_EQ(h.messages[0].rfind("Error failed to remove local file: remove " + in + "/a: ", 0), 0u)
      << h.messages[0];
  EXPECT_EQ(fs.content("out/a"), "first");
  EXPECT_EQ(LocalScratch::names(in), (Strings{"a", "b"}));
  EXPECT_FALSE(fs.exists("out/b"));
}

TEST_F(UploadTest, SourceGrowingDuringTheCopyIsKept) {
  put("a", "first part");
  put("b", "other");
  fs.before = [&](const std::string& op, const std::string& path) {
    // By the time of the write, the 10 bytes of "first part" have been read. Appending 9 more
    // keeps the same file but changes its size to 19, and removing it could lose the addition.
    if (op == "write" && path == "out/a") {
      FILE* f = std::fopen((in + "/a").c_str(), "ab");
      std::fputs(" and more", f);
      std::fclose(f);
    }
  };

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages, Strings{"Error while sending: local file " + in +
                                "/a changed during the copy; it was not removed"});
  EXPECT_EQ(LocalScratch::read(in + "/a"), "first part and more");
  EXPECT_TRUE(LocalScratch::exists(in + "/b"));
}

// "old" and "new" are both 3 bytes, so comparing sizes can't reveal the swap. After the rename,
// the name leads to a different file from the one that was copied, and deleting by name would
// destroy data that was never sent.
TEST_F(UploadTest, SourceReplacedUnderItsNameDuringTheCopyIsKept) {
  put("a", "old");
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "write" && path == "out/a") {
      LocalScratch::write(in + "/a.new", "new");  // same size, another file
      std::rename((in + "/a.new").c_str(), (in + "/a").c_str());
    }
  };

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages, Strings{"Error while sending: local file " + in +
                                "/a changed during the copy; it was not removed"});
  EXPECT_EQ(LocalScratch::read(in + "/a"), "new");
}

TEST_F(UploadTest, WaitingStopSignalEndsThePassBeforeTheFirstFile) {
  put("a", "1");
  h.stop.put();
  h.stop.put();

  const core::Status s = run();

  EXPECT_EQ(s.message(), core::kStopping);
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_TRUE(h.messages.empty());
  EXPECT_EQ(h.stop.size(), 1u);  // the second signal waits for the next run's new queue
}

// The signals arrive while "b" is being written, after its own stop check. It is still closed,
// logged and removed; the check ahead of "c" then takes one signal and leaves the other.
TEST_F(UploadTest, StopDuringACopyFinishesThatFileOnly) {
  put("a", "1");
  put("b", "2");
  put("c", "3");
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "write" && path == "out/b") {
      h.stop.put();
      h.stop.put();
    }
  };

  const core::Status s = run();

  EXPECT_EQ(s.message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'", "Nightly send 'b'"}));
  EXPECT_EQ(LocalScratch::names(in), Strings{"c"});
  EXPECT_EQ(fs.content("out/b"), "2");
  EXPECT_FALSE(fs.exists("out/c"));
  EXPECT_EQ(h.stop.size(), 1u);
}

// "z-folder" sorts after "a", so only a folder remains when the signals arrive. Signals are looked
// for ahead of files, not folders, so the pass ends normally and both stay queued.
TEST_F(UploadTest, FoldersAfterTheLastFileTakeNoSignal) {
  put("a", "1");
  scratch.dir("in/z-folder");
  fs.before = [&](const std::string& op, const std::string&) {
    if (op == "write") {
      h.stop.put();
      h.stop.put();
    }
  };

  EXPECT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, Strings{"Nightly send 'a'"});
  EXPECT_EQ(h.stop.size(), 2u);
}

TEST_F(UploadTest, FoldersBeforeAFileAreSkippedBeforeTheStopCheck) {
  scratch.dir("in/a-folder");
  put("b", "1");
  h.stop.put();

  EXPECT_EQ(run().message(), core::kStopping);
  EXPECT_TRUE(fs.calls.empty());
  // The check takes the signal out of the queue rather than just looking at it.
  EXPECT_EQ(h.stop.size(), 0u);
}

}  // namespace

// --- Progress -------------------------------------------------------------

namespace progress {

using qbx::test::FakeSftpClient;
using qbx::test::LocalScratch;
using qbx::test::PassHarness;

struct ProgressCase {
  const char* name;
  bool clockMovesPerChunk;  // one second a write; else the clock stands still
  // Expected bytesDone values, in report order.
  std::vector<std::uint64_t> done;
};

constexpr std::uint64_t kBig = 9 * 1024 * 1024 + 123;
// Has to equal the piece size that core::send writes, since the expected reports are multiples of
// it. kBig then takes three writes, ending at 4194304, 8388608 and 9437307 bytes.
constexpr std::uint64_t kChunk = 4 * 1024 * 1024;

class UploadProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(UploadProgressTest, ALargeFileReportsItsChunksThroughTheMeter) {
  LocalScratch scratch;
  const std::string in = scratch.dir("in");
  LocalScratch::write(in + "/big", std::string(kBig, 'b'));
  FakeSftpClient fs;
  fs.addEmptyDir("out");
  PassHarness h;
  if (GetParam().clockMovesPerChunk) {
    fs.before = [&h](const std::string& op, const std::string&) {
      // The harness clock moves only when told to. One second a write is enough for the meter to
      // let each report through.
      if (op == "write") h.now += std::chrono::seconds(1);
    };
  }
  core::Transfer tr;
  tr.Name = "Nightly";
  tr.LocalDir = in;
  tr.RemoteDir = "out";

  ASSERT_TRUE(core::send(tr, fs, h.ctx).isOk());

  std::vector<std::uint64_t> done;
  for (const core::FileProgress& p : h.progress) {
    done.push_back(p.bytesDone);
    EXPECT_EQ(p.setup, "Nightly");
    EXPECT_EQ(p.file, "big");
    EXPECT_EQ(p.bytesTotal, kBig);
  }
  EXPECT_EQ(done, GetParam().done);
}

// When the clock stands still, the reports in between are held back, but the start at 0 and the
// final total still come out.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadProgressTest,
    ::testing::Values(ProgressCase{"EveryChunkWhenSlow", true, {0, kChunk, 2 * kChunk, kBig}},
                      ProgressCase{"FirstAndLastWhenFast", false, {0, kBig}}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock never moves here, so a limit shared between files would silence the later ones. Each
// file has to get its own first and last report.
TEST(UploadProgress, ManySmallFilesReportTheirFirstAndLastByteEach) {
  LocalScratch scratch;
  const std::string in = scratch.dir("in");
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    // Zero padding makes byte order agree with number order, so file i owns reports 2i and 2i+1.
    // For i = 7 those are 14 and 15, with 17 bytes in total. "zero" sorts after every "f" name and
    // comes last.
    std::snprintf(name, sizeof name, "f%03d", i);
    LocalScratch::write(in + "/" + name, std::string(10 + i, 'x'));
  }
  LocalScratch::write(in + "/zero", "");
  FakeSftpClient fs;
  fs.addEmptyDir("out");
  PassHarness h;
  core::Transfer tr;
  tr.Name = "Many";
  tr.LocalDir = in;
  tr.RemoteDir = "out";

  ASSERT_TRUE(core::send(tr, fs, h.ctx).isOk());

  ASSERT_EQ(h.progress.size(), 2u * kFiles + 1);  // the empty file's first is also its last
  for (int i = 0; i < kFiles; ++i) {
    const core::FileProgress& first = h.progress[2 * static_cast<std::size_t>(i)];
    const core::FileProgress& last = h.progress[2 * static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(first.file, last.file);
    EXPECT_EQ(first.bytesDone, 0u);
    EXPECT_EQ(last.bytesDone, static_cast<std::uint64_t>(10 + i));
    EXPECT_EQ(last.bytesTotal, static_cast<std::uint64_t>(10 + i));
  }
  EXPECT_EQ(h.progress.back().file, "zero");
  EXPECT_EQ(h.progress.back().bytesTotal, 0u);
}

}  // namespace progress
