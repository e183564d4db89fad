// SPDX-License-Identifier: MIT
#include "transfer/download.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "transfer/fake_sftp_client.h"
#include "transfer/pass_context.h"

namespace {

using qbx::test::FakeSftpClient;
using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using Strings = std::vector<std::string>;

// Whether this process holds a descriptor open on `path`.
bool heldOpen(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2) == path) return true;
  }
  return false;
}

class DownloadTest : public ::testing::Test {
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
  Strings callsOf(const std::string& op) const { return fs.callsOf(op); }

  LocalScratch scratch;
  std::string local;
  FakeSftpClient fs;
  PassHarness h;
  core::Transfer tr;
};

TEST_F(DownloadTest, MovesFilesInServerOrderAndLeavesTheRestOnTheServer) {
  fs.addFile("out", "b", "bee");
  fs.addFile("out", "A", "ay");
  fs.addDir("out", "sub");
  fs.addFile("out", ".dot", "dot");
  fs.addFile("out", "link", "through a link", /*isLink=*/true);
  fs.addFile("out", "x/y", "slash");
  fs.addFile("out", "x\\y", "backslash");
  fs.addFile("out", ".", "dot entry");
  fs.addFile("out", "..", "dotdot entry");
  fs.addFile("out", "with space \xc3\xa9", "");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(h.messages,
            (Strings{"Nightly received 'b'", "Nightly received 'A'", "Nightly received '.dot'",
                     "Nightly received 'link'",
                     "Nightly kept 'x/y': its name holds a '/', which no file name can hold",
                     "Nightly received 'with space \xc3\xa9'"}));
  EXPECT_EQ(LocalScratch::names(local), (Strings{".dot", "A", "b", "link", "with space \xc3\xa9"}));
  EXPECT_EQ(LocalScratch::read(local + "/b"), "bee");
  EXPECT_EQ(LocalScratch::read(local + "/link"), "through a link");
  EXPECT_EQ(fs.names("out"), (Strings{"sub", "x/y", "x\\y", ".", ".."}));
  EXPECT_EQ(fs.openHandles, 0);
  EXPECT_EQ(fs.maxOpenHandles, 1);
}

TEST_F(DownloadTest, EachCopyIsOnDiskAndClosedBeforeTheRemoteFileIsRemoved) {
  fs.addFile("out", "a", "alpha");
  fs.addFile("out", "b", "beta");
  Strings seen;
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "open")
      seen.push_back("open: local exists " +
                     std::to_string(LocalScratch::exists(local + "/" + path.substr(4))));
    if (op == "remove") {
      const std::string p = local + "/" + path.substr(4);
      seen.push_back("remove: " + LocalScratch::read(p) + " open " + std::to_string(heldOpen(p)));
    }
  };

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(seen, (Strings{"open: local exists 0", "remove: alpha open 0", "open: local exists 0",
                           "remove: beta open 0"}));
  EXPECT_EQ(callsOf("remove"), (Strings{"out/a", "out/b"}));
}

TEST_F(DownloadTest, ReadsAskForLargePiecesAndCopeWithShortReturns) {
  std::string big(9 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  fs.addFile("out", "big", big);

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(LocalScratch::read(local + "/big"), big);
  ASSERT_FALSE(fs.readSizes.empty());
  EXPECT_GE(fs.readSizes.front(), 1u << 20);
  std::size_t left = big.size();
  for (std::size_t i = 0; i + 1 < fs.readSizes.size(); ++i) {
    EXPECT_LE(fs.readSizes[i], left);  // never past the known end
    left -= std::min(left, std::min(fs.readSizes[i], fs.maxReadReturn));
  }
}

TEST_F(DownloadTest, EmptyRemoteFolderDoesNothing) {
  EXPECT_TRUE(run().isOk());
  EXPECT_TRUE(h.messages.empty());
  EXPECT_TRUE(LocalScratch::names(local).empty());
}

TEST_F(DownloadTest, MissingRemoteFolderIsReported) {
  tr.RemoteDir = "nowhere";
  const core::Status s = run();
  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages,
            Strings{"Error while receiving: sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)"});
}

TEST_F(DownloadTest, MissingOrUnsetLocalFolderRemovesNothing) {
  struct Case {
    std::string localDir, line;
  } cases[] = {
      {scratch.root + "/missing",
       "Error can not open local file: local folder " + scratch.root + "/missing does not exist"},
      {"", "Error can not open local file: open a: no local folder is set"},
  };
  fs.addFile("out", "a", "alpha");
  for (const Case& c : cases) {
    h.messages.clear();
    tr.LocalDir = c.localDir;
    const core::Status s = run();
    ASSERT_FALSE(s.isOk());
    EXPECT_EQ(h.messages, Strings{c.line});
    EXPECT_EQ(fs.content("out/a"), "alpha");
    EXPECT_TRUE(callsOf("remove").empty());
  }
  EXPECT_FALSE(LocalScratch::exists("a"));
}

TEST_F(DownloadTest, LocalPathIsJoinedAndCleaned) {
  scratch.dir("local/deeper");
  fs.addFile("out", "a", "alpha");
  tr.LocalDir = local + "//deeper/./../";
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(LocalScratch::read(local + "/a"), "alpha");
}

TEST_F(DownloadTest, RemoteDirIsUsedUnchanged) {
  for (const std::string dir : {".", "out/"}) {
    fs.addFile(dir, "a", "x");
    tr.RemoteDir = dir;
    fs.calls.clear();
    ASSERT_TRUE(run().isOk()) << dir;
    EXPECT_EQ(callsOf("open"), Strings{dir + "/a"});
    EXPECT_EQ(callsOf("remove"), Strings{dir + "/a"});
  }
}

TEST_F(DownloadTest, ExistingLocalFileIsOverwritten) {
  LocalScratch::write(local + "/a", "a much longer old content");
  fs.addFile("out", "a", "new");
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(LocalScratch::read(local + "/a"), "new");
}

struct FailureCase {
  const char* name;
  const char* op;
  const char* line;
  const char* localData;  // of "b" afterwards; nullptr: "b" absent
};

class DownloadFailureTest : public DownloadTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, EndsThePassAndKeepsTheSource) {
  const FailureCase& c = GetParam();
  fs.addFile("out", "a", "first");
  fs.addFile("out", "b", "second");
  fs.addFile("out", "c", "third");
  LocalScratch::write(local + "/b", "previous");
  fs.failOn(c.op, "out/b", "sftp: \"Failure\" (SSH_FX_FAILURE)");

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(s.message(), "sftp: \"Failure\" (SSH_FX_FAILURE)");
  EXPECT_EQ(h.messages, (Strings{"Nightly received 'a'", c.line}));
  EXPECT_EQ(fs.names("out"), (Strings{"b", "c"}));
  EXPECT_EQ(fs.content("out/b"), "second");
  EXPECT_EQ(LocalScratch::read(local + "/b"), c.localData);
  EXPECT_EQ(LocalScratch::names(local), (Strings{"a", "b"}));  // no temporary file left
  EXPECT_EQ(fs.openHandles, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRemoteStep, DownloadFailureTest,
    ::testing::Values(
        // The source is opened first: a file we cannot read leaves the local one alone.
        FailureCase{"Open", "open", "Error while receiving: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    "previous"},
        FailureCase{"Fstat", "fstat", "Error while receiving: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    "previous"},
        // A copy that fails never damages the local file already there.
        FailureCase{"Read", "read", "Error while receiving: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    "previous"},
        FailureCase{"StatAfterCopy", "stat",
                    "Error while receiving: sftp: \"Failure\" (SSH_FX_FAILURE)", "previous"},
        FailureCase{"Remove", "remove",
                    "Error failed to remove remote file: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    "second"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, RemoteFileRefusingRemovalIsCopiedAgainNextRun) {
  fs.addFile("out", "a", "alpha");
  fs.failOn("remove", "out/a", "sftp: \"Permission denied\" (SSH_FX_PERMISSION_DENIED)");
  ASSERT_FALSE(run().isOk());
  LocalScratch::write(local + "/a", "spoilt");
  ASSERT_FALSE(run().isOk());
  EXPECT_EQ(LocalScratch::read(local + "/a"), "alpha");
  EXPECT_EQ(h.messages, (Strings{"Error failed to remove remote file: sftp: \"Permission denied\" "
                                 "(SSH_FX_PERMISSION_DENIED)",
                                 "Error failed to remove remote file: sftp: \"Permission denied\" "
                                 "(SSH_FX_PERMISSION_DENIED)"}));
}

TEST_F(DownloadTest, UncreatableLocalFileLeavesTheRemoteAlone) {
  fs.addFile("out", "a", "alpha");
  scratch.dir("local/a");  // a folder where the file would go
  const core::Status s = run();
  ASSERT_FALSE(s.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0].rfind("Error can not open local file: rename ", 0), 0u) << h.messages[0];
  EXPECT_NE(h.messages[0].find(" to " + local + "/a: Is a directory"), std::string::npos)
      << h.messages[0];
  EXPECT_EQ(fs.content("out/a"), "alpha");
  EXPECT_EQ(LocalScratch::names(local), Strings{"a"});
}

// A source that changed during its copy stays on the server for a later
// pass; that is no error, and the entries after it still move.
TEST_F(DownloadTest, SourceChangedDuringTheCopyIsKeptAndThePassGoesOn) {
  struct Case {
    const char* name;
    void (*change)(FakeSftpClient::Node&);
  } cases[] = {
      {"grown", [](FakeSftpClient::Node& n) { n.data += " and more"; }},
      {"rewritten", [](FakeSftpClient::Node& n) { ++n.mtime; }},
      {"shrunk", [](FakeSftpClient::Node& n) { n.data.resize(2); }},
      {"made private", [](FakeSftpClient::Node& n) { n.mode = 0600; }},
      {"given away", [](FakeSftpClient::Node& n) { n.uid = 0; }},
  };
  for (const Case& c : cases) {
    h.messages.clear();
    LocalScratch::write(local + "/a", "older local a");
    fs.addFile("out", "a", "alpha");
    fs.addFile("out", "b", "beta");
    bool changed = false;
    fs.before = [&](const std::string& op, const std::string& path) {
      if (op == "read" && path == "out/a" && !changed) {
        changed = true;
        c.change(fs.node(path));
      }
    };
    EXPECT_TRUE(run().isOk()) << c.name;
    EXPECT_EQ(h.messages,
              (Strings{"Nightly kept 'a': it changed during the copy", "Nightly received 'b'"}))
        << c.name;
    EXPECT_TRUE(fs.exists("out/a")) << c.name;
    EXPECT_EQ(LocalScratch::read(local + "/a"), "older local a") << c.name;
    EXPECT_EQ(LocalScratch::names(local), (Strings{"a", "b"})) << c.name;
  }
}

// The size a server gives is optional and may be short of the content (a
// link to a proc-like file shows 0): the copy goes on to the server's end
// of file, and the file moves whole.
TEST_F(DownloadTest, CopyReadsToTheEndWhateverSizeTheServerGives) {
  struct Case {
    const char* name;
    void (*say)(FakeSftpClient::Node&);
  } cases[] = {
      {"no size", [](FakeSftpClient::Node& n) { n.noSize = true; }},
      {"size 0",
       [](FakeSftpClient::Node& n) {
         n.wrongSize = true;
         n.reportedSize = 0;
       }},
      {"size short of the content",
       [](FakeSftpClient::Node& n) {
         n.wrongSize = true;
         n.reportedSize = 3;
       }},
  };
  std::string content(125, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  content += std::string(5 << 20, 'z');  // past one read call
  for (const Case& c : cases) {
    h.messages.clear();
    fs.addFile("out", "version", content);
    c.say(fs.node("out/version"));
    fs.addFile("out", "b", "beta");

    ASSERT_TRUE(run().isOk()) << c.name;

    EXPECT_EQ(h.messages, (Strings{"Nightly received 'version'", "Nightly received 'b'"}))
        << c.name;
    EXPECT_TRUE(LocalScratch::read(local + "/version") == content) << c.name;
    EXPECT_FALSE(fs.exists("out/version")) << c.name;
  }
}

// A name with a NUL byte names no file: the server would take it cut at
// the NUL, for another file. It stays, with a line (the log shows the byte
// escaped), is never opened, and the pass goes on.
TEST_F(DownloadTest, NameWithANulByteIsPassedOverWithALine) {
  h.ctx.options.diskWorkers = 0;
  fs.filesInFlightAllowed = 64;  // files opened ahead too
  const std::string nul("a\0b", 3);
  fs.addFile("out", "a", "the file a cut name would reach");
  fs.addFile("out", nul, "nul");
  fs.addFile("out", "c", "sea");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(h.messages,
            (Strings{"Nightly received 'a'",
                     "Nightly kept 'a\\x00b': its name holds a NUL byte, which no file name can "
                     "hold",
                     "Nightly received 'c'"}));
  EXPECT_EQ(callsOf("open"), (Strings{"out/a", "out/c"}));
  EXPECT_EQ(fs.names("out"), Strings{nul});
  EXPECT_EQ(LocalScratch::names(local), (Strings{"a", "c"}));
}

// A server may refuse opens past a number of handles it does not announce
// (no limits@openssh.com). With files in flight the pass holds fewer and
// goes on; an open refused with nothing else open still ends the pass.
TEST_F(DownloadTest, HandleLimitTheServerDoesNotAnnounceShrinksTheFlight) {
  fs.filesInFlightAllowed = 64;
  fs.handleLimit = 20;
  Strings names, lines;
  for (int i = 0; i < 120; ++i) {
    names.push_back("f" + std::to_string(100 + i));
    lines.push_back("Nightly received '" + names.back() + "'");
    fs.addFile("out", names.back(), "data " + names.back());
  }

  ASSERT_TRUE(run().isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(h.messages, lines);
  EXPECT_EQ(LocalScratch::names(local), names);
  EXPECT_TRUE(fs.names("out").empty());
  EXPECT_LE(fs.maxOpenHandles, 20);
  EXPECT_EQ(fs.openHandles, 0);

  h.messages.clear();
  fs.handleLimit = 0;
  fs.addFile("out", "a", "alpha");
  fs.failOn("open", "out/a", "sftp: \"Failure\" (SSH_FX_FAILURE)");
  EXPECT_FALSE(run().isOk());
  EXPECT_EQ(h.messages, Strings{"Error while receiving: sftp: \"Failure\" (SSH_FX_FAILURE)"});
}

// A partner may put a new version under the name while the copy is
// flushed and renamed into place. The name is looked at once more right
// before the removal: a file that shows otherwise than at its open (size,
// time, permissions, owner) stays on the server, with a line; the copy
// already placed is a whole copy of what was read, and stays.
TEST_F(DownloadTest, FileReplacedAfterItsCopyIsNotRemoved) {
  struct Case {
    const char* name;
    void (*replace)(FakeSftpClient::Node&);
  } cases[] = {
      {"a newer version",
       [](FakeSftpClient::Node& n) {
         n.data = "ALPHA";
         n.mtime += 5;
       }},
      {"same size and second, other permissions",
       [](FakeSftpClient::Node& n) {
         n.data = "ALPHA";
         n.mode = 0600;
       }},
      {"same size and second, other owner",
       [](FakeSftpClient::Node& n) {
         n.data = "ALPHA";
         n.gid = 7;
       }},
  };
  h.ctx.options.diskWorkers = 0;
  for (const Case& c : cases) {
    h.messages.clear();
    fs.addFile("out", "a", "alpha");
    fs.addFile("out", "b", "beta");
    // The look after the copy sees the old version; the new one comes just
    // after it, before whatever the pass asks next of the name.
    int stats = 0;
    bool replaced = false;
    fs.before = [&](const std::string& op, const std::string& path) {
      if (path != "out/a") return;
      if (op == "stat") ++stats;
      if (!replaced && ((op == "stat" && stats == 2) || op == "remove")) {
        replaced = true;
        c.replace(fs.node(path));
      }
    };

    ASSERT_TRUE(run().isOk()) << c.name;

    EXPECT_EQ(h.messages, (Strings{"Nightly kept 'a': it changed after it was copied; the copy is "
                                   "in place, the new file stays",
                                   "Nightly received 'b'"}))
        << c.name;
    ASSERT_TRUE(fs.exists("out/a")) << c.name;
    EXPECT_EQ(fs.content("out/a"), "ALPHA") << c.name;
    EXPECT_EQ(LocalScratch::read(local + "/a"), "alpha") << c.name;
    (void)fs.remove("out/a");
  }
}

// A pass that ends on an error still gives every file it placed or kept
// its line, in the folder's order, after the error's.
TEST_F(DownloadTest, LinesOfFilesBehindAFailureAreWritten) {
  fs.filesInFlightAllowed = 8;
  fs.removalsAnswerLater = true;
  h.ctx.options.diskWorkers = 0;
  fs.addFile("out", "a", "alpha");
  fs.addFile("out", "fifo", "");
  fs.node("out/fifo").isSpecial = true;
  fs.addFile("out", "b", "beta");
  fs.failOn("remove", "out/a", "sftp: \"Permission denied\" (SSH_FX_PERMISSION_DENIED)");

  ASSERT_FALSE(run().isOk());

  ASSERT_EQ(h.messages.size(), 3u) << ::testing::PrintToString(h.messages);
  EXPECT_EQ(h.messages[0],
            "Error failed to remove remote file: sftp: \"Permission denied\" "
            "(SSH_FX_PERMISSION_DENIED)");
  EXPECT_EQ(h.messages[1], "Nightly kept 'fifo': it is not a regular file");
  // "b" was copied and placed; whether its removal went out before the
  // pass ended is the flight's affair, but it has its line either way.
  if (fs.exists("out/b")) {
    EXPECT_EQ(h.messages[2].rfind("Nightly kept 'b': its copy is in place", 0), 0u)
        << h.messages[2];
  } else {
    EXPECT_EQ(h.messages[2], "Nightly received 'b'");
  }
  EXPECT_EQ(LocalScratch::read(local + "/b"), "beta");
}

// Entries that are no regular file once links are followed are never opened
// (a server opening a FIFO would wait for ever) and leave a local file of
// the same name alone.
TEST_F(DownloadTest, EntriesThatAreNoRegularFileArePassedOver) {
  struct Case {
    const char* name;
    void (*make)(FakeSftpClient::Node&);
    const char* line;  // nullptr: passed over silently, like a folder
  } cases[] = {
      {"fifo", [](FakeSftpClient::Node& n) { n.isSpecial = true; }, "it is not a regular file"},
      {"link to a fifo",
       [](FakeSftpClient::Node& n) {
         n.isLink = true;
         n.isSpecial = true;
       },
       "it is not a regular file"},
      {"dangling link",
       [](FakeSftpClient::Node& n) {
         n.isLink = true;
         n.danglingLink = true;
       },
       "it is a symbolic link that leads nowhere"},
      {"link to a folder",
       [](FakeSftpClient::Node& n) {
         n.isLink = true;
         n.linkToDir = true;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    h.messages.clear();
    fs.calls.clear();
    LocalScratch::write(local + "/m", "local m");
    fs.addFile("out", "m", "");
    c.make(fs.node("out/m"));
    fs.addFile("out", "z", "zed");

    EXPECT_TRUE(run().isOk()) << c.name;

    Strings want;
    if (c.line != nullptr) want.push_back(std::string("Nightly kept 'm': ") + c.line);
    want.push_back("Nightly received 'z'");
    EXPECT_EQ(h.messages, want) << c.name;
    EXPECT_EQ(callsOf("open"), Strings{"out/z"}) << c.name;
    EXPECT_EQ(LocalScratch::read(local + "/m"), "local m") << c.name;
    EXPECT_EQ(fs.names("out"), Strings{"m"}) << c.name;
    (void)fs.remove("out/m");
  }
}

// The server's clock may be anywhere, so no modification time settles a
// file: whatever its time says (just now, long ago, an hour ahead, none at
// all), a file moves once two looks the settle time apart saw it unchanged,
// and a single pass takes both looks.
TEST_F(DownloadTest, AQuietFileMovesInOnePassWhateverItsTimeSays) {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const milliseconds settle(300);
  h.ctx.options.remoteSettle = settle;
  struct Case {
    const char* name;
    std::int64_t mtime;
    bool hasMtime;
  } cases[] = {
      {"just now", now, true},
      {"eight seconds ago", now - 8, true},
      {"an hour ahead (a server clock ahead)", now + 3600, true},
      {"long ago", 1000, true},
      {"no time given", 0, false},
  };
  for (const Case& c : cases) {
    h.messages.clear();
    fs.addFile("out", "a", "alpha");
    fs.node("out/a").mtime = c.mtime;
    fs.node("out/a").noMtime = !c.hasMtime;
    const auto started = steady_clock::now();
    ASSERT_TRUE(run().isOk()) << c.name;
    const auto took = steady_clock::now() - started;
    EXPECT_EQ(h.messages, Strings{"Nightly received 'a'"}) << c.name;
    EXPECT_FALSE(fs.exists("out/a")) << c.name;
    EXPECT_EQ(LocalScratch::read(local + "/a"), "alpha") << c.name;
    // The pass waited for the second look, once, and no longer.
    EXPECT_GE(took, settle) << c.name;
    EXPECT_LT(took, 2 * settle) << c.name;
    std::remove((local + "/a").c_str());
  }
}

// A partner appends a piece to a file every few seconds while the server's
// clock is an hour behind ours: the file looks an hour old all along, yet it
// stays on the server, whole, for as long as it keeps changing between two
// looks, and moves with every piece once the partner is done. The partner
// appends whenever the pass opens the file, so each look after the first
// sees a new piece.
TEST_F(DownloadTest, AFileStillAppendedToStaysHoweverOldItsTimeLooks) {
  using namespace std::chrono;
  const auto serverNow = [] {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 3600;
  };
  h.ctx.options.remoteSettle = milliseconds(200);
  struct Case {
    const char* name;
    bool hasMtime;
  } cases[] = {{"an hour behind", true}, {"no time given", false}};
  for (const Case& c : cases) {
    h.messages.clear();
    fs.addFile("out", "growing", "piece 1\n");
    fs.node("out/growing").mtime = serverNow();
    fs.node("out/growing").noMtime = !c.hasMtime;
    fs.addFile("out", "quiet", "done");
    fs.node("out/quiet").mtime = serverNow() - 60;
    fs.node("out/quiet").noMtime = !c.hasMtime;
    int pieces = 1;
    bool partnerWrites = true;
    fs.before = [&](const std::string& op, const std::string& path) {
      if (op != "open" || path != "out/growing" || !partnerWrites) return;
      fs.node(path).data += "piece " + std::to_string(++pieces) + "\n";
      fs.node(path).mtime = serverNow();
    };

    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(run().isOk()) << c.name;
      EXPECT_TRUE(fs.exists("out/growing")) << c.name;
      EXPECT_FALSE(LocalScratch::exists(local + "/growing")) << c.name;
    }
    const std::string kept =
        "Nightly kept 'growing': it is still changing; it moves once it stays unchanged for 200 "
        "milliseconds";
    EXPECT_EQ(h.messages, (Strings{kept, "Nightly received 'quiet'", kept})) << c.name;

    partnerWrites = false;
    h.messages.clear();
    ASSERT_TRUE(run().isOk()) << c.name;
    EXPECT_EQ(h.messages, Strings{"Nightly received 'growing'"}) << c.name;
    std::string whole;
    for (int i = 1; i <= pieces; ++i) whole += "piece " + std::to_string(i) + "\n";
    EXPECT_GE(pieces, 3) << c.name;
    EXPECT_EQ(LocalScratch::read(local + "/growing"), whole) << c.name;
    EXPECT_FALSE(fs.exists("out/growing")) << c.name;
    fs.before = nullptr;
    std::remove((local + "/growing").c_str());
    std::remove((local + "/quiet").c_str());
  }
}

// A file seen unchanged by an earlier pass of the same run, the settle time
// before, moves at once: the pass waits only when a file needs a second
// look, and one that changed between the passes gets it.
TEST_F(DownloadTest, ALookByAnEarlierPassSparesTheWait) {
  using namespace std::chrono;
  const milliseconds settle(300);
  h.ctx.options.remoteSettle = settle;
  fs.addFile("out", "a", "alpha");
  bool partnerWrites = true;
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "open" && path == "out/a" && partnerWrites) fs.node(path).data += "+";
  };
  ASSERT_TRUE(run().isOk());
  EXPECT_TRUE(fs.exists("out/a"));

  partnerWrites = false;
  std::this_thread::sleep_for(settle);
  h.messages.clear();
  auto started = steady_clock::now();
  ASSERT_TRUE(run().isOk());
  EXPECT_LT(steady_clock::now() - started, settle / 2);
  EXPECT_EQ(h.messages, Strings{"Nightly received 'a'"});

  // Nothing waits where nothing is to be moved.
  fs.addDir("out", "sub");
  started = steady_clock::now();
  ASSERT_TRUE(run().isOk());
  EXPECT_LT(steady_clock::now() - started, settle / 2);
}

// The second look is due the settle time after the listing, not after the
// first round: a first round that takes longer leaves nothing to wait for.
TEST_F(DownloadTest, AFirstRoundLongerThanTheSettleTimeLeavesNoWait) {
  using namespace std::chrono;
  const milliseconds settle(300);
  h.ctx.options.remoteSettle = settle;
  fs.addFile("out", "known", "seen by an earlier pass");
  bool partnerWrites = true;
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "open" && path == "out/known" && partnerWrites) fs.node(path).data += "+";
  };
  ASSERT_TRUE(run().isOk());  // kept: it changed between the looks
  partnerWrites = false;
  std::this_thread::sleep_for(settle);

  fs.addFile("out", "new", "arrived since");
  bool slowed = false;  // the copy reads on to the end of file: only its first read is slow
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "read" && path == "out/known" && !slowed) {
      slowed = true;
      std::this_thread::sleep_for(2 * settle);
    }
  };
  h.messages.clear();
  const auto started = steady_clock::now();
  ASSERT_TRUE(run().isOk());
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(h.messages, (Strings{"Nightly received 'known'", "Nightly received 'new'"}));
  EXPECT_LT(took, 2 * settle + settle / 2);
}

// A stop pressed while the pass waits for its second look ends the pass
// there: nothing is opened, every file stays on the server.
TEST_F(DownloadTest, AStopDuringTheWaitForTheSecondLookEndsThePass) {
  h.ctx.options.remoteSettle = std::chrono::seconds(30);
  fs.addFile("out", "a", "alpha");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.stop.put();
  });
  const auto started = std::chrono::steady_clock::now();
  const core::Status s = run();
  stopper.join();
  EXPECT_EQ(s.message(), core::kStopping);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(callsOf("open").empty());
  EXPECT_EQ(fs.content("out/a"), "alpha");
  EXPECT_TRUE(h.messages.empty());
}

// A local link under the name of a remote file: the download replaces the
// link, never writes through it to the file outside the folder.
TEST_F(DownloadTest, LocalLinkUnderTheNameIsReplacedNotWrittenThrough) {
  const std::string outside = scratch.root + "/outside";
  LocalScratch::write(outside, "not ours");
  ASSERT_EQ(::symlink(outside.c_str(), (local + "/a").c_str()), 0);
  fs.addFile("out", "a", "alpha");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(LocalScratch::read(outside), "not ours");
  struct stat st {};
  ASSERT_EQ(::lstat((local + "/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(LocalScratch::read(local + "/a"), "alpha");
}

TEST_F(DownloadTest, WaitingStopSignalEndsThePassBeforeTheFirstEntry) {
  fs.addDir("out", "sub");
  fs.addFile("out", "a", "1");
  h.stop.put();
  h.stop.put();

  EXPECT_EQ(run().message(), core::kStopping);
  EXPECT_EQ(fs.calls, Strings{"readDir out"});
  EXPECT_TRUE(h.messages.empty());
  EXPECT_EQ(h.stop.size(), 1u);
}

TEST_F(DownloadTest, StopDuringACopyFinishesThatFileOnly) {
  fs.addFile("out", "a", "1");
  fs.addFile("out", "b", "2");
  fs.addFile("out", "c", "3");
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "read" && path == "out/b" && h.stop.size() == 0) {
      h.stop.put();
      h.stop.put();
    }
  };

  EXPECT_EQ(run().message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Nightly received 'a'", "Nightly received 'b'"}));
  EXPECT_EQ(fs.names("out"), Strings{"c"});
  EXPECT_EQ(LocalScratch::names(local), (Strings{"a", "b"}));
  EXPECT_EQ(h.stop.size(), 1u);
}

TEST_F(DownloadTest, AFolderAfterTheLastFileStillTakesTheSignal) {
  fs.addFile("out", "a", "1");
  fs.addDir("out", "z-folder");
  fs.before = [&](const std::string& op, const std::string&) {
    if (op == "read" && h.stop.size() == 0) {
      h.stop.put();
      h.stop.put();
    }
  };

  EXPECT_EQ(run().message(), core::kStopping);
  EXPECT_EQ(h.messages, Strings{"Nightly received 'a'"});
  EXPECT_EQ(h.stop.size(), 1u);
}

}  // namespace

// --- Progress -------------------------------------------------------------

namespace progress {

using qbx::test::FakeSftpClient;
using qbx::test::LocalScratch;
using qbx::test::PassHarness;

constexpr std::uint64_t kBig = 9 * 1024 * 1024 + 123;
constexpr std::uint64_t kChunk = 4 * 1024 * 1024;

struct ProgressCase {
  const char* name;
  bool clockMovesPerChunk;  // one second a read; else the clock stands still
  std::vector<std::uint64_t> done;
};

class DownloadProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(DownloadProgressTest, ALargeFileReportsItsChunksThroughTheMeter) {
  LocalScratch scratch;
  FakeSftpClient fs;
  fs.addFile("out", "big", std::string(kBig, 'b'));
  fs.maxReadReturn = kChunk;  // each read gives what it asked for
  PassHarness h;
  if (GetParam().clockMovesPerChunk) {
    fs.before = [&h](const std::string& op, const std::string&) {
      if (op == "read") h.now += std::chrono::seconds(1);
    };
  }
  core::Transfer tr;
  tr.Name = "Nightly";
  tr.LocalDir = scratch.dir("local");
  tr.RemoteDir = "out";

  ASSERT_TRUE(core::receive(tr, fs, h.ctx).isOk());

  std::vector<std::uint64_t> done;
  for (const core::FileProgress& p : h.progress) {
    done.push_back(p.bytesDone);
    EXPECT_EQ(p.setup, "Nightly");
    EXPECT_EQ(p.file, "big");
    EXPECT_EQ(p.bytesTotal, kBig);
  }
  EXPECT_EQ(done, GetParam().done);
  if (GetParam().clockMovesPerChunk) {
    EXPECT_EQ(h.progress.back().elapsed, std::chrono::seconds(3));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadProgressTest,
    ::testing::Values(ProgressCase{"EveryChunkWhenSlow", true, {0, kChunk, 2 * kChunk, kBig}},
                      ProgressCase{"FirstAndLastWhenFast", false, {0, kBig}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadProgress, ManySmallFilesReportTheirFirstAndLastByteEach) {
  LocalScratch scratch;
  FakeSftpClient fs;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i)
    fs.addFile("out", "f" + std::to_string(i), std::string(10 + i, 'x'));
  PassHarness h;
  core::Transfer tr;
  tr.Name = "Many";
  tr.LocalDir = scratch.dir("local");
  tr.RemoteDir = "out";

  ASSERT_TRUE(core::receive(tr, fs, h.ctx).isOk());

  ASSERT_EQ(h.progress.size(), 2u * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const core::FileProgress& first = h.progress[2 * static_cast<std::size_t>(i)];
    const core::FileProgress& last = h.progress[2 * static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(first.file, "f" + std::to_string(i));
    EXPECT_EQ(last.file, first.file);
    EXPECT_EQ(first.bytesDone, 0u);
    EXPECT_EQ(last.bytesDone, static_cast<std::uint64_t>(10 + i));
  }
}

}  // namespace progress
