// SPDX-License-Identifier: MIT
#include "transfer/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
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

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  // A file written under a temporary name shows under its own.
  Strings callsOf(const std::string& op) const {
    Strings out = fs.callsOf(op);
    for (std::string& p : out) p = FakeSftpClient::untemp(p);
    return out;
  }
  Strings callsUntemp() const {
    Strings out = fs.calls;
    for (std::string& c : out) c = FakeSftpClient::untemp(c);
    return out;
  }

  LocalScratch scratch;
  std::string in;
  FakeSftpClient fs;
  PassHarness h;
  core::Transfer tr;
};

TEST_F(UploadTest, MovesFilesInByteOrderAndLeavesFoldersAlone) {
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
  EXPECT_FALSE(fs.exists("out/sub"));
  EXPECT_EQ(LocalScratch::names(in), Strings{"sub"});
  EXPECT_EQ(LocalScratch::read(in + "/sub/inner"), "stays");
}

TEST_F(UploadTest, EachFileIsClosedOnTheServerBeforeItsSourceIsDeleted) {
  put("a", "1");
  put("b", "2");
  std::vector<bool> sourceThereAtClose;
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "close")
      sourceThereAtClose.push_back(LocalScratch::exists(in + "/" + path.substr(4)));
  };

  ASSERT_TRUE(run().isOk());

  // Each copy is written under a temporary name, renamed over its own once
  // closed, and its own name looked at before the source goes.
  EXPECT_EQ(callsUntemp(),
            (Strings{"readDir out", "create out/a", "write out/a", "fsync out/a", "close out/a",
                     "rename out/a", "stat out/a", "create out/b", "write out/b", "fsync out/b",
                     "close out/b", "rename out/b", "stat out/b"}));
  for (const std::string& p : fs.callsOf("create")) EXPECT_NE(p, FakeSftpClient::untemp(p));
  EXPECT_EQ(sourceThereAtClose, (std::vector<bool>{true, true}));
  EXPECT_EQ(fs.maxOpenHandles, 1);  // not thousands of handles for a folder of thousands of files
  EXPECT_EQ(fs.openHandles, 0);
}

TEST_F(UploadTest, NoSyncAskedOfAServerWithoutTheExtension) {
  put("a", "1");
  fs.fsyncOffered = false;
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(callsUntemp(), (Strings{"readDir out", "create out/a", "write out/a", "close out/a",
                                    "rename out/a", "stat out/a"}));
}

TEST_F(UploadTest, LargeFilesGoToTheClientInLargePieces) {
  std::string big(9 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  put("big", big);

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(fs.content("out/big"), big);
  ASSERT_GE(fs.writeSizes.size(), 2u);
  for (std::size_t i = 0; i + 1 < fs.writeSizes.size(); ++i) EXPECT_GE(fs.writeSizes[i], 1u << 20);
}

TEST_F(UploadTest, EmptyLocalFolderDoesNothing) {
  EXPECT_TRUE(run().isOk());
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_TRUE(h.messages.empty());
}

// A setup whose local folder is gone must not look like one with nothing to
// send: the run ends with a line that says why.
TEST_F(UploadTest, MissingUnsetOrNonFolderLocalDirIsAnError) {
  put("plain", "not a folder");
  struct Case {
    std::string localDir, line;
  } cases[] = {
      {scratch.root + "/missing",
       "Error while sending: local folder " + scratch.root + "/missing does not exist"},
      {"", "Error while sending: no local folder is set"},
      {in + "/plain", "Error while sending: local folder " + in + "/plain is not a folder"},
  };
  for (const Case& c : cases) {
    h.messages.clear();
    tr.LocalDir = c.localDir;
    const core::Status s = run();
    EXPECT_FALSE(s.isOk()) << c.localDir;
    EXPECT_EQ(h.messages, Strings{c.line});
  }
  EXPECT_TRUE(fs.calls.empty());
}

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
  fs.addFile("out", "a", "a much longer old content");
  put("a", "new");
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(fs.content("out/a"), "new");
}

// Only regular files are moved. Each of these goes wrong when taken for one:
// a FIFO blocks the pass in open() for ever, a link to /dev/zero sends bytes
// until the server's disk is full, a link to a file outside the folder sends
// that file and loses the link, a dangling link fails every run and holds up
// the files after it.
struct NotRegularCase {
  const char* name;
  // Makes `path`; false when this system cannot.
  bool (*make)(const std::string& path, const std::string& outside);
  const char* why;
};

class UploadNotRegularTest : public UploadTest,
                             public ::testing::WithParamInterface<NotRegularCase> {};

TEST_P(UploadNotRegularTest, IsPassedOverWithOneLineAndThePassGoesOn) {
  const NotRegularCase& c = GetParam();
  const std::string outside = scratch.root + "/outside";
  LocalScratch::write(outside, "not ours");
  put("a", "first");
  if (!c.make(in + "/m", outside)) GTEST_SKIP() << "cannot make a " << c.name << " here";
  put("z", "last");

  // A pass stuck in the open of a FIFO is let go after a while, so that the
  // test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread release([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    struct stat st {};
    if (::lstat((in + "/m").c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const int fd = ::open((in + "/m").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const core::Status s = run();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  release.join();

  ASSERT_TRUE(s.isOk()) << s.message();
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'", std::string("Nightly kept 'm': ") + c.why,
                                 "Nightly send 'z'"}));
  EXPECT_EQ(callsOf("create"), (Strings{"out/a", "out/z"}));
  EXPECT_EQ(LocalScratch::names(in), Strings{"m"});
  EXPECT_EQ(LocalScratch::read(outside), "not ours");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UploadNotRegularTest,
    ::testing::Values(NotRegularCase{"Fifo",
                                     [](const std::string& p, const std::string&) {
                                       return ::mkfifo(p.c_str(), 0644) == 0;
                                     },
                                     "it is not a regular file"},
                      NotRegularCase{"Socket",
                                     [](const std::string& p, const std::string&) {
                                       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                       sockaddr_un addr{};
                                       addr.sun_family = AF_UNIX;
                                       if (fd < 0 || p.size() >= sizeof addr.sun_path) return false;
                                       std::copy(p.begin(), p.end(), addr.sun_path);
                                       const bool ok =
                                           ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                                                  sizeof addr) == 0;
                                       ::close(fd);
                                       return ok;
                                     },
                                     "it is not a regular file"},
                      NotRegularCase{"LinkToDevZero",
                                     [](const std::string& p, const std::string&) {
                                       return ::symlink("/dev/zero", p.c_str()) == 0;
                                     },
                                     "it is a symbolic link"},
                      NotRegularCase{"LinkToAFileOutside",
                                     [](const std::string& p, const std::string& outside) {
                                       return ::symlink(outside.c_str(), p.c_str()) == 0;
                                     },
                                     "it is a symbolic link"},
                      NotRegularCase{"DanglingLink",
                                     [](const std::string& p, const std::string& outside) {
                                       return ::symlink((outside + "-gone").c_str(), p.c_str()) ==
                                              0;
                                     },
                                     "it is a symbolic link"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, ALinkToAFolderIsPassedOverLikeAFolder) {
  scratch.dir("elsewhere");
  ASSERT_EQ(::symlink((scratch.root + "/elsewhere").c_str(), (in + "/link-to-folder").c_str()), 0);
  put("a", "1");
  h.stop.put();  // folders take no stop check, the file after them does

  EXPECT_EQ(run().message(), core::kStopping);
  EXPECT_TRUE(h.messages.empty());
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_EQ(LocalScratch::names(in), (Strings{"a", "link-to-folder"}));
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

TEST_P(UploadFailureTest, EndsThePassAndKeepsTheSource) {
  const FailureCase& c = GetParam();
  put("a", "first");
  put("b", "second");
  put("c", "third");
  fs.addFile("out", "b", "previous");
  fs.failOn(c.op, "out/b", "sftp: \"Failure\" (SSH_FX_FAILURE)");

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'", c.line}));
  EXPECT_EQ(s.message(), "sftp: \"Failure\" (SSH_FX_FAILURE)");
  EXPECT_EQ(LocalScratch::names(in), (Strings{"b", "c"}));
  EXPECT_EQ(LocalScratch::read(in + "/b"), "second");
  EXPECT_EQ(fs.exists("out/b"), c.remoteExists);
  if (c.remoteExists) {
    EXPECT_EQ(fs.content("out/b"), c.remoteData);
  }
  EXPECT_FALSE(fs.exists("out/c"));
  EXPECT_EQ(fs.names("out"), (Strings{"b", "a"}));  // no temporary file left behind
  EXPECT_EQ(fs.openHandles, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRemoteStep, UploadFailureTest,
    ::testing::Values(
        FailureCase{"Create", "create", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "previous"},
        // A failed copy leaves yesterday's file whole under its name.
        FailureCase{"Write", "write", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "previous"},
        // A copy the server could not sync or close is not known to be safe.
        FailureCase{"Sync", "fsync", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "previous"},
        FailureCase{"Close", "close", "Error while sending: sftp: \"Failure\" (SSH_FX_FAILURE)",
                    true, "previous"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Files in flight, answers late -----------------------------------------
// Every file is started before any answer is looked at, so what a pass does
// with the files behind a failure shows.

class UploadInFlightTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    fs.answersLater = true;
    fs.filesInFlightAllowed = 16;
    for (const char* n : {"a", "b", "c", "d", "e"}) put(n, std::string("data of ") + n);
    ASSERT_EQ(::symlink((in + "/a").c_str(), (in + "/b-link").c_str()), 0);
    ASSERT_EQ(::symlink((in + "/a").c_str(), (in + "/d-link").c_str()), 0);
  }
};

TEST_F(UploadInFlightTest, RefusedCreateEndsThePassWhereTheFileStands) {
  fs.failOn("create", "out/c", "sftp: \"Permission denied\" (SSH_FX_PERMISSION_DENIED)");

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  // The files behind "c" went out before its refusal was seen.
  EXPECT_EQ(callsOf("create"), (Strings{"out/a", "out/b", "out/c", "out/d", "out/e"}));
  // Every file kept gets its line, the error notwithstanding.
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'", "Nightly send 'b'",
                                 "Nightly kept 'b-link': it is a symbolic link",
                                 "Error while sending: sftp: \"Permission denied\" "
                                 "(SSH_FX_PERMISSION_DENIED)",
                                 "Nightly kept 'd-link': it is a symbolic link"}));
  EXPECT_EQ(LocalScratch::names(in), (Strings{"b-link", "c", "d", "d-link", "e"}));
  // Nothing the log does not name is under its own name, and the
  // temporary files of the files abandoned are gone.
  EXPECT_EQ(fs.names("out"), (Strings{"a", "b"}));
  EXPECT_EQ(fs.openHandles, 0);
}

TEST_F(UploadInFlightTest, StopFinishesTheFilesInFlightAndStartsNoOther) {
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "create" && path == "out/c") {
      h.stop.put();
      h.stop.put();
    }
  };

  const core::Status s = run();

  EXPECT_EQ(s.message(), core::kStopping);
  EXPECT_EQ(callsOf("create"), (Strings{"out/a", "out/b", "out/c"}));
  EXPECT_EQ(h.messages,
            (Strings{"Nightly send 'a'", "Nightly send 'b'",
                     "Nightly kept 'b-link': it is a symbolic link", "Nightly send 'c'"}));
  EXPECT_EQ(LocalScratch::names(in), (Strings{"b-link", "d", "d-link", "e"}));
  EXPECT_EQ(fs.content("out/c"), "data of c");
}

TEST_F(UploadTest, UnreadableSourceLeavesTheRemoteFileAsItWas) {
  put("a", "first");
  put("b", "vanishes");
  put("c", "later");
  fs.addFile("out", "b", "previous");
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op == "write" && path == "out/a") std::remove((in + "/b").c_str());  // opens with ENOENT
  };

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'", "Error can not open local file: open " + in +
                                                         "/b: No such file or directory"}));
  EXPECT_EQ(fs.content("out/b"), "previous");
  EXPECT_EQ(callsOf("create"), Strings{"out/a"});
  EXPECT_EQ(LocalScratch::read(in + "/c"), "later");
}

TEST_F(UploadTest, SourceThatCannotBeDeletedEndsThePassAfterItsCopy) {
  put("a", "first");
  put("b", "second");
  std::string why;
  if (!scratch.makeUndeletable(in + "/a", why)) GTEST_SKIP() << why;

  const core::Status s = run();

  ASSERT_FALSE(s.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0].rfind("Error failed to remove local file: remove " + in + "/a: ", 0), 0u)
      << h.messages[0];
  EXPECT_EQ(fs.content("out/a"), "first");
  EXPECT_EQ(LocalScratch::names(in), (Strings{"a", "b"}));
  EXPECT_FALSE(fs.exists("out/b"));
}

// A source that changed during its copy stays for a later pass; that is no
// error, and the files after it still move.
TEST_F(UploadTest, SourceChangedDuringTheCopyIsKeptAndThePassGoesOn) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  } cases[] = {
      {"grown",
       [](const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "ab");
         std::fputs(" and more", f);
         std::fclose(f);
       }},
      {"replaced under its name",
       [](const std::string& p) {
         LocalScratch::write(p + ".new", "new part");  // same size, another file
         std::rename((p + ".new").c_str(), p.c_str());
       }},
  };
  for (const Case& c : cases) {
    h.messages.clear();
    put("a", "old part");
    put("b", "other");
    fs.before = [&](const std::string& op, const std::string& path) {
      if (op == "write" && path == "out/a") c.change(in + "/a");
    };

    EXPECT_TRUE(run().isOk()) << c.name;

    EXPECT_EQ(h.messages,
              (Strings{"Nightly kept 'a': it changed during the copy", "Nightly send 'b'"}))
        << c.name;
    EXPECT_EQ(LocalScratch::names(in), Strings{"a"}) << c.name;
    EXPECT_EQ(fs.content("out/b"), "other") << c.name;
    std::remove((in + "/a").c_str());
  }
}

// A producer that keeps its file open and writes now and then: the copy may
// fall between two writes, so "unchanged since open" proves nothing. The
// file stays while anyone holds it open for writing.
TEST_F(UploadTest, FileHeldOpenForWritingIsKept) {
  put("a.log", "line 1\n");
  put("b", "done");
  FILE* writer = std::fopen((in + "/a.log").c_str(), "ab");
  ASSERT_NE(writer, nullptr);

  const core::Status s = run();
  std::fputs("line 2\n", writer);
  std::fclose(writer);

  ASSERT_TRUE(s.isOk());
  EXPECT_EQ(h.messages, (Strings{"Nightly kept 'a.log': another program has it open for writing",
                                 "Nightly send 'b'"}));
  EXPECT_EQ(LocalScratch::read(in + "/a.log"), "line 1\nline 2\n");
  EXPECT_FALSE(fs.exists("out/a.log"));

  h.messages.clear();
  ASSERT_TRUE(run().isOk());  // once the writer is done, the next pass moves it
  EXPECT_EQ(h.messages, Strings{"Nightly send 'a.log'"});
  EXPECT_EQ(fs.content("out/a.log"), "line 1\nline 2\n");
}

// A producer that opens, appends and closes its file for each piece holds no
// handle between pieces, so the writer check sees nobody; the fresh
// modification still keeps the file until the producer has been quiet for
// the settle time.
TEST_F(UploadTest, FileWrittenPieceByPieceIsKeptWhileFresh) {
  put("piece.log", "piece 1\n");
  put("old", "done");
  std::filesystem::last_write_time(
      in + "/old", std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  h.ctx.options.localSettle = std::chrono::seconds(2);

  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'old'",
                                 "Nightly kept 'piece.log': modified less than 2 seconds ago"}));
  EXPECT_EQ(LocalScratch::read(in + "/piece.log"), "piece 1\n");
  EXPECT_FALSE(fs.exists("out/piece.log"));

  std::filesystem::last_write_time(
      in + "/piece.log", std::filesystem::file_time_type::clock::now() - std::chrono::seconds(3));
  h.messages.clear();
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, Strings{"Nightly send 'piece.log'"});
  EXPECT_EQ(fs.content("out/piece.log"), "piece 1\n");
}

// A modification time ahead of our clock (a device with a wrong clock, an
// unpacked archive) says nothing about when the file was written: the file
// moves once two looks the settle time apart saw it unchanged. The pass
// takes the second look itself, after its other files, waiting once and no
// longer than the settle time.
TEST_F(UploadTest, AFileDatedInTheFutureMovesOnceItStaysUnchanged) {
  using std::chrono::steady_clock;
  const auto ahead = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  put("ahead", "from a device with a wrong clock");
  put("old", "done");
  std::filesystem::last_write_time(in + "/ahead", ahead);
  std::filesystem::last_write_time(
      in + "/old", std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  const std::chrono::milliseconds settle(300);
  h.ctx.options.localSettle = settle;

  const auto started = steady_clock::now();
  ASSERT_TRUE(run().isOk());
  const auto took = steady_clock::now() - started;

  EXPECT_EQ(h.messages, (Strings{"Nightly send 'old'", "Nightly send 'ahead'"}));
  EXPECT_EQ(fs.content("out/ahead"), "from a device with a wrong clock");
  EXPECT_TRUE(LocalScratch::names(in).empty());
  EXPECT_GE(took, settle);
  EXPECT_LT(took, 2 * settle);
}

// A file modified just now by our own clock is kept for a later pass, as
// before, without holding up the pass: only a time ahead of our clock asks
// for a second look within the pass.
TEST_F(UploadTest, AFreshFileIsKeptWithoutAWait) {
  using std::chrono::steady_clock;
  put("fresh", "piece 1\n");
  const std::chrono::seconds settle(2);
  h.ctx.options.localSettle = settle;
  for (int pass = 0; pass < 2; ++pass) {
    h.messages.clear();
    const auto started = steady_clock::now();
    ASSERT_TRUE(run().isOk());
    EXPECT_LT(steady_clock::now() - started, settle / 2) << pass;
    EXPECT_EQ(h.messages, Strings{"Nightly kept 'fresh': modified less than 2 seconds ago"})
        << pass;
    std::ofstream(in + "/fresh", std::ios::binary | std::ios::app) << "piece 2\n";
  }
  EXPECT_FALSE(fs.exists("out/fresh"));
}

// A file dated in the future that changes between the two looks stays, with
// the true reason, and moves in a later pass once it has stayed unchanged.
// The change comes while the pass moves another such file after its wait.
TEST_F(UploadTest, AFileDatedInTheFutureThatChangesIsKept) {
  const auto ahead = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  put("y", "quiet");
  put("z", "piece 1\n");
  std::filesystem::last_write_time(in + "/y", ahead);
  std::filesystem::last_write_time(in + "/z", ahead);
  h.ctx.options.localSettle = std::chrono::milliseconds(300);
  fs.before = [&](const std::string& op, const std::string& path) {
    if (op != "create" || path != "out/y") return;
    std::ofstream(in + "/z", std::ios::binary | std::ios::app) << "piece 2\n";
    std::filesystem::last_write_time(in + "/z", ahead + std::chrono::seconds(4));
  };

  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'y'",
                                 "Nightly kept 'z': it is still changing; it moves once it stays "
                                 "unchanged for 300 milliseconds"}));
  EXPECT_EQ(LocalScratch::names(in), Strings{"z"});
  EXPECT_FALSE(fs.exists("out/z"));

  h.messages.clear();
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, Strings{"Nightly send 'z'"});
  EXPECT_EQ(fs.content("out/z"), "piece 1\npiece 2\n");
}

// Where the system cannot tell whether a file is held open for writing (a
// lease is refused to a process that neither owns the file nor has
// CAP_LEASE), a file modified within the settle time stays. The pass runs on
// a thread that gives up CAP_LEASE, over files owned by another user.
TEST_F(UploadTest, WithoutTheWriterCheckARecentlyModifiedFileIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  put("fresh", "just written");
  put("settled", "written long ago");
  std::filesystem::last_write_time(
      in + "/settled", std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  for (const char* name : {"fresh", "settled"}) {
    ASSERT_EQ(::chown((in + "/" + name).c_str(), 65534, 65534), 0);
  }
  h.ctx.options.localSettle = std::chrono::seconds(2);

  core::Status s;
  bool dropped = false;
  std::thread pass([&] {
    // Capabilities are per thread: only this one loses CAP_LEASE.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    dropped = true;
    s = run();
  });
  pass.join();
  ASSERT_TRUE(dropped) << "cannot drop CAP_LEASE";

  ASSERT_TRUE(s.isOk()) << s.message();
  EXPECT_EQ(h.messages, (Strings{"Nightly kept 'fresh': modified less than 2 seconds ago",
                                 "Nightly send 'settled'"}));
  EXPECT_EQ(LocalScratch::names(in), Strings{"fresh"});
}

TEST_F(UploadTest, FileOpenOnlyForReadingIsMoved) {
  put("a", "read by someone");
  FILE* reader = std::fopen((in + "/a").c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  const core::Status s = run();
  std::fclose(reader);
  ASSERT_TRUE(s.isOk());
  EXPECT_EQ(h.messages, Strings{"Nightly send 'a'"});
}

// A name with a line feed must not forge a line of its own in the log.
TEST_F(UploadTest, ControlCharactersInANameCannotForgeALine) {
  put("a\nNightly send 'invoice.pdf'", "x");
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, Strings{"Nightly send 'a\\nNightly send 'invoice.pdf''"});
  EXPECT_TRUE(fs.exists("out/a\nNightly send 'invoice.pdf'"));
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
  std::vector<std::uint64_t> done;
};

constexpr std::uint64_t kBig = 9 * 1024 * 1024 + 123;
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

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadProgressTest,
    ::testing::Values(ProgressCase{"EveryChunkWhenSlow", true, {0, kChunk, 2 * kChunk, kBig}},
                      ProgressCase{"FirstAndLastWhenFast", false, {0, kBig}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadProgress, ManySmallFilesReportTheirFirstAndLastByteEach) {
  LocalScratch scratch;
  const std::string in = scratch.dir("in");
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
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

// --- Temporary names, renames, names that fold into one --------------------

namespace upload_names {

// A partner that takes new files at once takes whatever is under a name it
// sees. Under a temporary name it sees the file only whole; written in place
// it takes part of it, and the look at the name afterwards keeps the source.
struct PartnerCase {
  const char* name;
  bool writeInPlace;
  bool sourceRemoved;
  const char* line;
};

class UploadPartnerTest : public UploadTest, public ::testing::WithParamInterface<PartnerCase> {};

TEST_P(UploadPartnerTest, APartnerNeverGetsPartOfAFileWhoseSourceIsRemoved) {
  const PartnerCase& c = GetParam();
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  put("big", big);
  fs.partnerTakesPast = 1 << 20;
  tr.WriteInPlace = c.writeInPlace;

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(h.messages, Strings{c.line});
  EXPECT_EQ(LocalScratch::exists(in + "/big"), !c.sourceRemoved);
  if (c.sourceRemoved) {
    EXPECT_TRUE(fs.taken.empty());
    EXPECT_EQ(fs.content("out/big"), big);
  }
  EXPECT_EQ(fs.names("out"), c.sourceRemoved ? Strings{"big"} : Strings{});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UploadPartnerTest,
    ::testing::Values(PartnerCase{"TemporaryName", false, true, "Nightly send 'big'"},
                      PartnerCase{"InPlace", true, false,
                                  "Nightly kept 'big': the server does not show it whole under "
                                  "its name after the copy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, WithoutPosixRenameTheOldFileIsRemovedJustBeforeTheRename) {
  put("a", "new");
  fs.addFile("out", "a", "old");
  fs.posixRenameOffered = false;

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(fs.content("out/a"), "new");
  EXPECT_EQ(callsUntemp(), (Strings{"readDir out", "create out/a", "write out/a", "fsync out/a",
                                    "close out/a", "remove out/a", "rename out/a", "stat out/a"}));
  EXPECT_EQ(h.messages, Strings{"Nightly send 'a'"});
}

TEST_F(UploadTest, WriteInPlaceSendsUnderTheOwnNameWithoutRename) {
  put("a", "data");
  tr.WriteInPlace = true;

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(fs.calls, (Strings{"readDir out", "create out/a", "write out/a", "fsync out/a",
                               "close out/a", "stat out/a"}));
  EXPECT_EQ(fs.content("out/a"), "data");
  EXPECT_EQ(LocalScratch::names(in), Strings{});
}

TEST_F(UploadTest, ARefusedRenameKeepsTheSourceAndRemovesTheTemporaryFile) {
  put("a", "first");
  put("b", "second");
  fs.addFile("out", "a", "previous");
  fs.failOn("rename", "out/a", "sftp: \"Permission denied\" (SSH_FX_PERMISSION_DENIED)");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(h.messages,
            (Strings{"Nightly kept 'a': the server refused to rename the temporary file (sftp: "
                     "\"Permission denied\" (SSH_FX_PERMISSION_DENIED)); the setup's \"Write in "
                     "place\" choice sends files under their own name",
                     "Nightly send 'b'"}));
  EXPECT_EQ(LocalScratch::names(in), Strings{"a"});
  EXPECT_EQ(fs.content("out/a"), "previous");
  EXPECT_EQ(fs.names("out"), (Strings{"a", "b"}));
}

// Files in flight together behind a failure: none of them may show under its
// own name, and none of their temporary files stay.
TEST_F(UploadTest, AFullDiskLeavesNoFileUnderItsOwnNameThatTheLogDoesNotName) {
  fs.answersLater = true;
  fs.filesInFlightAllowed = 16;
  put("a", "first");
  put("b", std::string(100, 'b'));
  put("c", "third");
  put("d", "fourth");
  fs.failOn("close", "out/b", "sftp: no space left on the server's disk");

  ASSERT_FALSE(run().isOk());

  EXPECT_EQ(h.messages, (Strings{"Nightly send 'a'",
                                 "Error while sending: sftp: no space left on the server's disk"}));
  EXPECT_EQ(fs.names("out"), Strings{"a"});
  EXPECT_EQ(LocalScratch::names(in), (Strings{"b", "c", "d"}));
}

TEST_F(UploadTest, NamesThatFoldIntoOneAreNeverInFlightTogether) {
  fs.caseInsensitive = true;
  fs.answersLater = true;
  fs.filesInFlightAllowed = 16;
  put("Report.csv", "upper case");
  put("report.csv", "lower case, longer");
  put("x.txt", "x");
  put("x.txt.", "trailing dot");

  ASSERT_TRUE(run().isOk());

  EXPECT_EQ(h.messages, (Strings{"Nightly send 'Report.csv'",
                                 "Nightly kept 'report.csv': its name and 'Report.csv', moved in "
                                 "this pass, may be one file at the destination; a later pass "
                                 "moves it",
                                 "Nightly send 'x.txt'",
                                 "Nightly kept 'x.txt.': its name and 'x.txt', moved in this pass, "
                                 "may be one file at the destination; a later pass moves it"}));
  EXPECT_EQ(fs.content("out/Report.csv"), "upper case");
  EXPECT_EQ(LocalScratch::names(in), (Strings{"report.csv", "x.txt."}));

  // The next pass moves it, over the file of the folded name.
  h.messages.clear();
  ASSERT_TRUE(run().isOk());
  EXPECT_EQ(h.messages, (Strings{"Nightly send 'report.csv'", "Nightly send 'x.txt.'"}));
  EXPECT_EQ(fs.content("out/Report.csv"), "lower case, longer");
}

void setAge(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const std::int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(UploadTest, TemporaryFilesAreNeverSentAndStaleOnesAreRemovedOnBothSides) {
  const std::string staleLocal = ".a.qbx-0123456789abcdef";
  const std::string youngLocal = ".b.qbx-fedcba9876543210";
  const std::string oldPattern = ".c.qbx-00000000000000ff";
  put(staleLocal, "left by a killed download");
  put(youngLocal, "a download in progress");
  put(oldPattern, "debris");
  put("plain", "moves");
  setAge(in + "/" + staleLocal, std::chrono::hours(2));
  setAge(in + "/" + oldPattern, std::chrono::hours(30));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  fs.addFile("out", ".plain.qbx-1111111111111111", "killed upload");
  fs.node("out/.plain.qbx-1111111111111111").mtime = now - 7200;
  fs.addFile("out", ".other.qbx-2222222222222222", "upload in progress");
  fs.node("out/.other.qbx-2222222222222222").mtime = now - 60;
  fs.addFile("out", ".not-ours.qbx-123", "another pattern");
  fs.node("out/.not-ours.qbx-123").mtime = now - 7200;

  ASSERT_TRUE(run().isOk());

  const std::string removed =
      "': a temporary file left by an interrupted copy, unchanged for an hour";
  EXPECT_EQ(
      h.messages,
      (Strings{"Nightly removed '" + staleLocal + removed,
               "Nightly kept '" + youngLocal + "': it is the temporary file of a copy in progress",
               "Nightly removed '" + oldPattern + removed,
               "Nightly removed '.plain.qbx-1111111111111111" + removed, "Nightly send 'plain'"}));
  EXPECT_EQ(LocalScratch::names(in), Strings{youngLocal});
  EXPECT_EQ(fs.names("out"),
            (Strings{".other.qbx-2222222222222222", ".not-ours.qbx-123", "plain"}));
}

}  // namespace upload_names
