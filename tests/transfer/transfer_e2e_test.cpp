// SPDX-License-Identifier: MIT
// The upload and the download against a real OpenSSH sshd on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "ssh/pipelined_sftp_client.h"
#include "ssh/session.h"
#include "support/test_sshd.h"
#include "transfer/download.h"
#include "transfer/fake_sftp_client.h"
#include "transfer/hooked_sftp_client.h"
#include "transfer/upload.h"

namespace {

using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using Strings = std::vector<std::string>;

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A client that runs an action when the first read or write of one file
// begins (a stop signal, a frozen server), so that it lands in mid-copy, and
// notes when that file first failed.
// `path` names a file by its own name, whether it is written under it or
// under a temporary one.
class ActDuringCopy : public qbx::test::HookedClient {
 public:
  // `atClose`: act when the file's close starts, not at its first read or
  // write.
  ActDuringCopy(core::SftpClient& inner, std::string path, std::function<void()> act,
                bool atClose = false)
      : HookedClient(inner, {[this](const std::string& p, int) {
                               if (!atClose_) actOn(p);
                             },
                             [this](const std::string& p, const core::Status&) {
                               if (untemp(p) == path_ && !failedAt)
                                 failedAt = std::chrono::steady_clock::now();
                             },
                             [this](const std::string& p) {
                               if (atClose_) actOn(p);
                             }}),
        path_(std::move(path)),
        act_(std::move(act)),
        atClose_(atClose) {}

  std::optional<std::chrono::steady_clock::time_point> failedAt;

 private:
  void actOn(const std::string& p) {
    if (untemp(p) != path_ || acted_) return;
    acted_ = true;
    act_();
  }

  static std::string untemp(const std::string& p) { return qbx::test::FakeSftpClient::untemp(p); }

  std::string path_;
  std::function<void()> act_;
  bool atClose_;
  bool acted_ = false;
};

// Sets the modification time of `path` to `by` before now.
void age(const std::string& path, std::chrono::seconds by) {
  namespace fs = std::filesystem;
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

class TransferE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    QBX_START_SSHD(*server);
    ASSERT_FALSE(scratch.root.empty());
    static int counter = 0;
    remote = server->makeRemoteDir("t" + std::to_string(++counter));
    opts.knownHostsPath = scratch.root + "/known_hosts";
    ASSERT_TRUE(server->recordHostKey(opts.knownHostsPath));
  }
  void TearDown() override {
    if (!remote.empty()) ::chmod(remote.c_str(), 0755);
  }

  core::Transfer setup(const std::string& localDir, int direction) const {
    core::Transfer tr = server->transfer(localDir, direction);
    tr.Name = "Job";
    tr.RemoteDir = remote;
    return tr;
  }

  // The remote folder in the server's own order, which a download follows.
  void listRemote(std::vector<core::RemoteEntry>& listing) {
    std::unique_ptr<core::Session> session;
    ASSERT_TRUE(core::connect(setup(scratch.root, 1), opts, h.log, session).isOk());
    ASSERT_TRUE(session->sftp().readDir(remote, listing).isOk());
    session->close();
  }

  // One setup's pass as the run controller makes it: connect, move, close.
  // `stopAt` names a remote path during whose copy Stop is pressed.
  core::Status pass(const core::Transfer& tr, const std::string& stopAt = "") {
    std::unique_ptr<core::Session> session;
    if (core::Status s = core::connect(tr, opts, h.log, session)) {
      ADD_FAILURE() << "connect: " << s.message();
      return s;
    }
    ActDuringCopy client(session->sftp(), stopAt, [this] {
      h.stop.put();  // what the Stop command puts
      h.stop.put();
    });
    const core::Status s =
        tr.Direction == 0 ? core::send(tr, client, h.ctx) : core::receive(tr, client, h.ctx);
    session->close();
    return s;
  }

  // Puts a file into the remote folder as the test user's.
  void putRemote(const std::string& name, const std::string& data) const {
    LocalScratch::write(remote + "/" + name, data);
    server->chownToUser(remote + "/" + name);
  }

  static std::unique_ptr<qbx::test::TestSshd> server;
  LocalScratch scratch;
  std::string remote;
  core::ConnectOptions opts;
  PassHarness h;
};

std::unique_ptr<qbx::test::TestSshd> TransferE2eTest::server;

TEST_F(TransferE2eTest, FolderMovesUpAndBackByteForByte) {
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"one", "x"},
      {"just under a piece", pattern(32767, 1)},
      {"one piece", pattern(32768, 2)},
      {"one piece and a byte", pattern(32769, 3)},
      {"a megabyte and a byte", pattern((1 << 20) + 1, 4)},
      {"several megabytes", pattern(5 * (1 << 20) + 3, 5)},
      {"name with spaces.txt", "spaces"},
      {".leading-dot", "hidden"},
      {"\xc3\xbcml\xc3\xa4ut \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac", "non-ASCII"},
  };
  const std::string up = scratch.dir("up");
  for (const auto& [name, data] : files) LocalScratch::write(up + "/" + name, data);
  scratch.dir("up/local-sub");
  LocalScratch::write(up + "/local-sub/inner", "stays local");
  server->makeRemoteDir(remote.substr(remote.rfind('/') + 1) + "/remote-sub");
  putRemote("remote-sub/inner", "stays remote");

  ASSERT_TRUE(pass(setup(up, 0)).isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(LocalScratch::names(up), Strings{"local-sub"});
  EXPECT_EQ(LocalScratch::read(up + "/local-sub/inner"), "stays local");
  for (const auto& [name, data] : files)
    EXPECT_EQ(LocalScratch::read(remote + "/" + name), data) << name;
  EXPECT_EQ(h.messages.size(), files.size());

  h.messages.clear();
  const std::string down = scratch.dir("down");
  ASSERT_TRUE(pass(setup(down, 1)).isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(LocalScratch::names(remote), Strings{"remote-sub"});
  EXPECT_EQ(LocalScratch::read(remote + "/remote-sub/inner"), "stays remote");
  EXPECT_EQ(LocalScratch::names(down).size(), files.size());
  for (const auto& [name, data] : files)
    EXPECT_EQ(LocalScratch::read(down + "/" + name), data) << name;
  EXPECT_EQ(h.messages.size(), files.size());
}

TEST_F(TransferE2eTest, UploadGoesInByteOrder) {
  const std::string up = scratch.dir("up");
  LocalScratch::write(up + "/a.txt", "a");
  LocalScratch::write(up + "/B.txt", "B");
  ASSERT_TRUE(pass(setup(up, 0)).isOk());
  EXPECT_EQ(h.messages, (Strings{"Job send 'B.txt'", "Job send 'a.txt'"}));
}

TEST_F(TransferE2eTest, ExistingDestinationsAreOverwritten) {
  const std::string dir = scratch.dir("dir");
  LocalScratch::write(dir + "/up", "new up");
  putRemote("up", "a much longer older remote content");
  ASSERT_TRUE(pass(setup(dir, 0)).isOk());
  EXPECT_EQ(LocalScratch::read(remote + "/up"), "new up");

  putRemote("down", "new down");
  LocalScratch::write(dir + "/down", "a much longer older local content");
  ASSERT_TRUE(pass(setup(dir, 1)).isOk());
  EXPECT_EQ(LocalScratch::read(dir + "/down"), "new down");
}

TEST_F(TransferE2eTest, RemoteDirEndingInSlashOrDot) {
  const std::string dir = scratch.dir("dir");
  core::Transfer tr = setup(dir, 0);
  tr.RemoteDir = remote + "/";
  LocalScratch::write(dir + "/slash", "s");
  ASSERT_TRUE(pass(tr).isOk());
  EXPECT_EQ(LocalScratch::read(remote + "/slash"), "s");
  tr.Direction = 1;
  ASSERT_TRUE(pass(tr).isOk());
  EXPECT_EQ(LocalScratch::read(dir + "/slash"), "s");
  EXPECT_TRUE(LocalScratch::names(remote).empty());

  // "." is the login's own folder, which other tests share: upload one
  // uniquely named file there and take it away again by hand.
  const std::string name = "qbx-dot-" + std::filesystem::path(scratch.root).filename().string();
  LocalScratch::write(dir + "/" + name, "dot");
  std::filesystem::remove(dir + "/slash");
  tr.Direction = 0;
  tr.RemoteDir = ".";
  ASSERT_TRUE(pass(tr).isOk());
  const std::string home = std::filesystem::path(remote).parent_path().parent_path().string();
  EXPECT_EQ(LocalScratch::read(home + "/" + name), "dot");
  std::filesystem::remove(home + "/" + name);
}

TEST_F(TransferE2eTest, EmptyLocalFolderUploadsNothingAndAMissingOneIsAnError) {
  EXPECT_TRUE(pass(setup(scratch.dir("empty"), 0)).isOk());
  EXPECT_TRUE(h.messages.empty());
  EXPECT_FALSE(pass(setup(scratch.root + "/missing", 0)).isOk());
  EXPECT_EQ(h.messages, Strings{"Error while sending: local folder " + scratch.root +
                                "/missing does not exist"});
  EXPECT_TRUE(LocalScratch::names(remote).empty());
}

TEST_F(TransferE2eTest, MissingRemoteFolderIsReportedBothWays) {
  const std::string dir = scratch.dir("dir");
  LocalScratch::write(dir + "/a", "kept");
  core::Transfer tr = setup(dir, 0);
  tr.RemoteDir = remote + "/missing";

  EXPECT_FALSE(pass(tr).isOk());
  tr.Direction = 1;
  EXPECT_FALSE(pass(tr).isOk());

  ASSERT_EQ(h.messages.size(), 2u);
  EXPECT_EQ(h.messages[0].rfind("Error while sending: ", 0), 0u) << h.messages[0];
  EXPECT_EQ(h.messages[1].rfind("Error while receiving: ", 0), 0u) << h.messages[1];
  EXPECT_EQ(LocalScratch::read(dir + "/a"), "kept");
}

TEST_F(TransferE2eTest, MissingLocalFolderOnDownloadRemovesNothing) {
  putRemote("a", "stays");
  const core::Status s = pass(setup(scratch.root + "/missing", 1));
  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(h.messages, Strings{"Error can not open local file: local folder " + scratch.root +
                                "/missing does not exist"});
  EXPECT_EQ(LocalScratch::read(remote + "/a"), "stays");
}

TEST_F(TransferE2eTest, LocalFileThatCannotBeDeletedIsCopiedAgainNextRun) {
  const std::string dir = scratch.dir("dir");
  LocalScratch::write(dir + "/a", "sticky");
  std::string why;
  if (!scratch.makeUndeletable(dir + "/a", why)) {
    if (qbx::test::inCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  for (int run = 0; run < 2; ++run) {
    h.messages.clear();
    EXPECT_FALSE(pass(setup(dir, 0)).isOk());
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].rfind("Error failed to remove local file: ", 0), 0u) << h.messages[0];
    EXPECT_EQ(LocalScratch::read(remote + "/a"), "sticky");
    EXPECT_EQ(LocalScratch::read(dir + "/a"), "sticky");
    std::filesystem::remove(remote + "/a");  // so the second run shows a fresh copy
  }
}

TEST_F(TransferE2eTest, RemoteFileTheServerRefusesToRemoveIsCopiedAgainNextRun) {
  putRemote("a", "sticky");
  ASSERT_EQ(::chmod(remote.c_str(), 0555), 0);  // the test user may no longer unlink in it
  const std::string dir = scratch.dir("dir");
  for (int run = 0; run < 2; ++run) {
    h.messages.clear();
    EXPECT_FALSE(pass(setup(dir, 1)).isOk());
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].rfind("Error failed to remove remote file: ", 0), 0u) << h.messages[0];
    EXPECT_EQ(LocalScratch::read(dir + "/a"), "sticky");
    EXPECT_EQ(LocalScratch::read(remote + "/a"), "sticky");
    std::filesystem::remove(dir + "/a");
  }
}

// Many small files in flight on the session's own client, and the server
// refuses to open one in the middle: the files before it are moved and
// logged, the refusal is the last line, and every other file is whole where
// it was.
constexpr int kUp = 0;
constexpr int kDown = 1;

// Creates the file that ends under `path` in the folder `elsewhere` instead.
class RefusingCreate : public qbx::test::HookedClient {
 public:
  RefusingCreate(core::SftpClient& inner, std::string path, std::string elsewhere)
      : HookedClient(inner, {}), path_(std::move(path)), elsewhere_(std::move(elsewhere)) {}
  core::Status startCreateSized(const std::string& p, std::uint64_t size,
                                std::unique_ptr<core::SftpFile>& out) override {
    if (qbx::test::FakeSftpClient::untemp(p) != path_)
      return HookedClient::startCreateSized(p, size, out);
    return HookedClient::startCreateSized(elsewhere_ + p.substr(p.rfind('/') + 1), size, out);
  }

 private:
  std::string path_;
  std::string elsewhere_;
};

class RefusedOpenInFlight : public TransferE2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedOpenInFlight, EndsThePassThereAndKeepsEverySourceAfter) {
  const int direction = GetParam();
  const std::string dir = scratch.dir("dir");
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("f" + std::to_string(100 + i));
  const std::string refused = "f107";
  for (const std::string& n : names) {
    if (direction == kUp) {
      LocalScratch::write(dir + "/" + n, "data of " + n);
    } else {
      putRemote(n, "data of " + n);
    }
  }
  if (direction == kDown) {
    ASSERT_EQ(::chmod((remote + "/" + refused).c_str(), 0), 0);  // the test user may not read it
  }

  std::unique_ptr<core::Session> session;
  const core::Transfer tr = setup(dir, direction);
  ASSERT_FALSE(core::connect(tr, opts, h.log, session));
  ASSERT_GT(session->sftp().filesInFlight(), 1u);
  // Upward, the refused file's (temporary) file is created in a folder that
  // does not exist: the server refuses the open.
  RefusingCreate up(session->sftp(), remote + "/" + refused, remote + "/missing/");
  const core::Status st =
      direction == kUp ? core::send(tr, up, h.ctx) : core::receive(tr, session->sftp(), h.ctx);
  session->close();

  ASSERT_FALSE(st.isOk());
  ASSERT_FALSE(h.messages.empty());
  const std::string line =
      direction == kUp ? "Error while sending: open '" + remote + "/missing/." + refused + ".qbx-"
                       : "Error while receiving: open '" + remote + "/" + refused + "': ";
  EXPECT_EQ(h.messages.back().rfind(line, 0), 0u) << h.messages.back();
  const std::string verb = direction == kUp ? "Job send '" : "Job received '";
  std::vector<std::string> moved;
  for (std::size_t i = 0; i + 1 < h.messages.size(); ++i) {
    ASSERT_EQ(h.messages[i].rfind(verb, 0), 0u) << h.messages[i];
    moved.push_back(h.messages[i].substr(verb.size(), h.messages[i].size() - verb.size() - 1));
  }
  // Uploads go in byte order, so exactly the files before the refused one.
  if (direction == kUp) {
    EXPECT_EQ(moved, std::vector<std::string>(names.begin(), names.begin() + 7));
  }
  const std::string& from = direction == kUp ? dir : remote;
  const std::string& to = direction == kUp ? remote : dir;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    if (std::find(moved.begin(), moved.end(), n) != moved.end()) {
      EXPECT_FALSE(LocalScratch::exists(from + "/" + n));
      EXPECT_EQ(LocalScratch::read(to + "/" + n), "data of " + n);
    } else if (n != refused) {
      EXPECT_EQ(LocalScratch::read(from + "/" + n), "data of " + n);
    }
  }
  EXPECT_TRUE(LocalScratch::exists(from + "/" + refused));
  if (direction == kUp) {
    // Only the files moved are on the server, no temporary file of another.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(LocalScratch::names(remote), moved);
  }
  if (direction == kDown) {
    // Nothing half-made stays here: only the files moved.
    EXPECT_EQ(LocalScratch::names(dir).size(), moved.size());
    ::chmod((remote + "/" + refused).c_str(), 0644);
  }
}

INSTANTIATE_TEST_SUITE_P(UploadAndDownload, RefusedOpenInFlight, ::testing::Values(kUp, kDown),
                         [](const auto& info) { return info.param == kUp ? "Up" : "Down"; });

TEST_F(TransferE2eTest, StopDuringTheSecondOfThreeFiles) {
  const std::string dir = scratch.dir("dir");
  for (const char* n : {"a", "b", "c"}) LocalScratch::write(dir + "/" + n, pattern(3 << 20, n[0]));

  EXPECT_EQ(pass(setup(dir, 0), remote + "/b").message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Job send 'a'", "Job send 'b'"}));
  EXPECT_EQ(LocalScratch::names(dir), Strings{"c"});
  EXPECT_EQ(LocalScratch::names(remote), (Strings{"a", "b"}));
  EXPECT_EQ(LocalScratch::read(remote + "/b"), pattern(3 << 20, 'b'));
  EXPECT_EQ(h.stop.size(), 1u);  // the second signal is left for the next run's new queue

  // Downward the order is the server's: stop during whichever comes second.
  std::filesystem::rename(dir + "/c", remote + "/c");
  server->chownToUser(remote + "/c");
  std::vector<core::RemoteEntry> listing;
  ASSERT_NO_FATAL_FAILURE(listRemote(listing));
  ASSERT_EQ(listing.size(), 3u);
  while (h.stop.tryTake()) {
  }
  h.messages.clear();
  EXPECT_EQ(pass(setup(dir, 1), remote + "/" + listing[1].name).message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Job received '" + listing[0].name + "'",
                                 "Job received '" + listing[1].name + "'"}));
  EXPECT_EQ(LocalScratch::names(remote), Strings{listing[2].name});
  EXPECT_EQ(h.stop.size(), 1u);
}

// --- Large files over several channels ----------------------------------------

const std::uint64_t kSpread = core::kSpreadFileBytes;
const std::uint64_t kStripe = core::kStripeBytes;

TEST_F(TransferE2eTest, LargeFilesMoveOverSeveralChannelsByteForByte) {
  const std::map<std::string, std::string> files = {
      {"just under the spread size", pattern(kSpread - 1, 11)},
      {"spread, ending in a part stripe", pattern(kSpread + 5 * kStripe / 2 + 7, 12)},
      {"spread, whole stripes", pattern(kSpread + 3 * kStripe, 13)},
      {"small", "one channel"},
  };
  const std::string up = scratch.dir("up");
  for (const auto& [name, data] : files) LocalScratch::write(up + "/" + name, data);
  opts.spreadFromRoundTrip = std::chrono::milliseconds(0);  // loopback's is far below any

  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    const int before = server->sftpSessions();
    h.messages.clear();
    ASSERT_TRUE(pass(setup(up, direction)).isOk()) << ::testing::PrintToString(h.messages);
    EXPECT_EQ(h.messages.size(), files.size());
    const std::string to = direction == 0 ? remote : up;
    EXPECT_EQ(LocalScratch::names(direction == 0 ? up : remote), Strings{});
    for (const auto& [name, data] : files)
      EXPECT_TRUE(LocalScratch::read(to + "/" + name) == data) << name;
    // The connection's first channel, then the others at the first large file.
    EXPECT_EQ(server->sftpSessions() - before, static_cast<int>(core::kChannels));
  }

  // On a round trip shorter than the bound a large file keeps to one channel.
  opts.spreadFromRoundTrip = std::chrono::milliseconds(10);
  const int before = server->sftpSessions();
  ASSERT_TRUE(pass(setup(up, 0)).isOk()) << ::testing::PrintToString(h.messages);
  for (const auto& [name, data] : files)
    EXPECT_TRUE(LocalScratch::read(remote + "/" + name) == data) << name;
  EXPECT_EQ(server->sftpSessions() - before, 1);
}

TEST_F(TransferE2eTest, StopDuringASpreadFileFinishesItAndLeavesTheNextUntouched) {
  const std::string dir = scratch.dir("dir");
  const std::string big = pattern(kSpread + kStripe + 5, 'b');
  LocalScratch::write(dir + "/a", "first");
  LocalScratch::write(dir + "/b", big);
  LocalScratch::write(dir + "/c", "third");
  opts.spreadFromRoundTrip = std::chrono::milliseconds(0);

  EXPECT_EQ(pass(setup(dir, 0), remote + "/b").message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Job send 'a'", "Job send 'b'"}));
  EXPECT_EQ(LocalScratch::names(dir), Strings{"c"});
  EXPECT_EQ(LocalScratch::names(remote), (Strings{"a", "b"}));
  EXPECT_TRUE(LocalScratch::read(remote + "/b") == big);

  // Downward the order is the server's: whatever comes after "b" stays.
  std::filesystem::rename(dir + "/c", remote + "/c");
  server->chownToUser(remote + "/c");
  std::vector<core::RemoteEntry> listing;
  ASSERT_NO_FATAL_FAILURE(listRemote(listing));
  Strings received, left;
  bool pastB = false;
  for (const core::RemoteEntry& e : listing) {
    (pastB ? left : received).push_back(e.name);
    pastB = pastB || e.name == "b";
  }
  for (std::string& n : received) n = "Job received '" + n + "'";
  std::sort(left.begin(), left.end());
  while (h.stop.tryTake()) {
  }
  h.messages.clear();
  const core::Status st = pass(setup(dir, 1), remote + "/b");
  EXPECT_EQ(st.message(), left.empty() ? "" : core::kStopping);
  EXPECT_EQ(h.messages, received);
  EXPECT_TRUE(LocalScratch::read(dir + "/b") == big);
  EXPECT_EQ(LocalScratch::names(remote), left);
}

// One pass of a setup "Job" on `server` between `dir` and the server's
// remote folder: connect, move, close.
core::Status passOn(qbx::test::TestSshd& server, const std::string& dir, int direction,
                    const core::ConnectOptions& opts, PassHarness& h) {
  core::Transfer tr = server.transfer(dir, direction);
  tr.Name = "Job";
  std::unique_ptr<core::Session> session;
  if (core::Status s = core::connect(tr, opts, h.log, session)) return s;
  const core::Status st = direction == 0 ? core::send(tr, session->sftp(), h.ctx)
                                         : core::receive(tr, session->sftp(), h.ctx);
  session->close();
  return st;
}

TEST(TransferOneSessionServer, LargeFileMovesOverTheOneChannelItTakes) {
  qbx::test::TestSshd server(qbx::test::SshdVariant::OneSession);
  QBX_START_SSHD(server);
  LocalScratch scratch;
  PassHarness h;
  core::ConnectOptions opts;
  opts.knownHostsPath = scratch.root + "/known_hosts";
  ASSERT_TRUE(server.recordHostKey(opts.knownHostsPath));
  opts.spreadFromRoundTrip = std::chrono::milliseconds(0);
  const std::string dir = scratch.dir("dir");
  const std::string big = pattern(kSpread + 2 * kStripe + 3, 21);
  LocalScratch::write(dir + "/big", big);
  LocalScratch::write(dir + "/big too", big);

  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    const int before = server.sftpSessions();
    h.messages.clear();
    ASSERT_TRUE(passOn(server, dir, direction, opts, h).isOk())
        << ::testing::PrintToString(h.messages);
    EXPECT_EQ(h.messages.size(), 2u) << ::testing::PrintToString(h.messages);
    const std::string to = direction == 0 ? server.remoteDir() : dir;
    EXPECT_TRUE(LocalScratch::read(to + "/big") == big);
    EXPECT_TRUE(LocalScratch::read(to + "/big too") == big);
    EXPECT_EQ(server.sftpSessions() - before, 1);
  }
}

// Every cipher the client may agree on moves files of every shape of
// packet whole: a block and a byte, many blocks in one packet, pieces of
// the largest packet (the client crypts runs of blocks in one go).
using qbx::test::SshdVariant;

struct CipherCase {
  const char* name;
  SshdVariant variant;
};

class TransferCipherTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(TransferCipherTest, FilesMoveUpAndBackByteForByte) {
  qbx::test::TestSshd server(GetParam().variant);
  QBX_START_SSHD(server);
  LocalScratch scratch;
  PassHarness h;
  core::ConnectOptions opts;
  opts.knownHostsPath = scratch.root + "/known_hosts";
  ASSERT_TRUE(server.recordHostKey(opts.knownHostsPath));
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"one", "x"},
      {"a block and a byte", pattern(17, 31)},
      {"odd", pattern(70001, 32)},
      {"several megabytes", pattern(3 * (1 << 20) + 5, 33)},
  };
  const std::string dir = scratch.dir("dir");
  for (const auto& [name, data] : files) LocalScratch::write(dir + "/" + name, data);

  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    h.messages.clear();
    ASSERT_TRUE(passOn(server, dir, direction, opts, h).isOk())
        << ::testing::PrintToString(h.messages);
    const std::string to = direction == 0 ? server.remoteDir() : dir;
    EXPECT_EQ(LocalScratch::names(to).size(), files.size());
    for (const auto& [name, data] : files)
      EXPECT_TRUE(LocalScratch::read(to + "/" + name) == data) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EachCipher, TransferCipherTest,
                         ::testing::Values(CipherCase{"AesCtrHmac", SshdVariant::AesCtrHmac},
                                           CipherCase{"AesCtrEtm", SshdVariant::AesCtrEtm},
                                           CipherCase{"Aes256Gcm", SshdVariant::Aes256Gcm},
                                           CipherCase{"ChaCha20", SshdVariant::ChaCha20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferE2eTest, WaitingStopSignalsEndBothPassesBeforeAnyFile) {
  const std::string dir = scratch.dir("dir");
  LocalScratch::write(dir + "/up", "u");
  putRemote("down", "d");
  for (int direction : {0, 1}) {
    h.stop.put();
    h.stop.put();
    EXPECT_EQ(pass(setup(dir, direction)).message(), core::kStopping);
    EXPECT_EQ(h.stop.size(), 1u);
    h.stop.tryTake();
  }
  EXPECT_TRUE(h.messages.empty());
  EXPECT_EQ(LocalScratch::names(dir), Strings{"up"});
  EXPECT_EQ(LocalScratch::names(remote), Strings{"down"});
}

// A stop during the last file: the upload passes over the folders that follow
// without a stop check, the download checks before each entry, folders too.
TEST_F(TransferE2eTest, FoldersAfterTheLastFileDifferBetweenTheDirections) {
  const std::string dir = scratch.dir("dir");
  LocalScratch::write(dir + "/a", pattern(2 << 20, 7));
  for (const char* f : {"z1", "z2", "z3"}) scratch.dir(std::string("dir/") + f);
  EXPECT_TRUE(pass(setup(dir, 0), remote + "/a").isOk());
  EXPECT_EQ(h.stop.size(), 2u);
  while (h.stop.tryTake()) {
  }

  const std::string leaf = remote.substr(remote.rfind('/') + 1);
  for (const char* f : {"z1", "z2", "z3"}) server->makeRemoteDir(leaf + "/" + f);
  std::vector<core::RemoteEntry> listing;
  ASSERT_NO_FATAL_FAILURE(listRemote(listing));
  const bool folderAfterFile = listing.back().name != "a";
  const core::Status s = pass(setup(dir, 1), remote + "/a");
  if (folderAfterFile) {
    EXPECT_EQ(s.message(), core::kStopping);
    EXPECT_EQ(h.stop.size(), 1u);
  } else {
    EXPECT_TRUE(s.isOk());
  }
  EXPECT_EQ(LocalScratch::read(dir + "/a"), pattern(2 << 20, 7));
}

// A remote symbolic link to a folder, under the name of a local file: the
// link is passed over like a folder, and the local file keeps its content
// (a pass that took the link for a file would empty it on every run).
TEST_F(TransferE2eTest, RemoteLinkToAFolderLeavesTheLocalFileAlone) {
  const std::string dir = scratch.dir("dir");
  LocalScratch::write(dir + "/d", "local content");
  const std::string leaf = remote.substr(remote.rfind('/') + 1);
  server->makeRemoteDir(leaf + "/target");
  ASSERT_EQ(::symlink((remote + "/target").c_str(), (remote + "/d").c_str()), 0);
  putRemote("f", "file");
  age(remote + "/f", std::chrono::minutes(1));

  ASSERT_TRUE(pass(setup(dir, 1)).isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(h.messages, Strings{"Job received 'f'"});
  EXPECT_EQ(LocalScratch::read(dir + "/d"), "local content");
  EXPECT_EQ(LocalScratch::names(dir), (Strings{"d", "f"}));
  EXPECT_TRUE(std::filesystem::is_symlink(remote + "/d"));
}

// OpenSSH gives a link to /proc/version the size 0, while it holds a line
// of text: the copy reads to the server's end of file, not to the size.
TEST_F(TransferE2eTest, LinkToAProcFileMovesWithItsWholeContent) {
  const std::string proc = LocalScratch::read("/proc/version");
  ASSERT_FALSE(proc.empty());
  const std::string dir = scratch.dir("dir");
  ASSERT_EQ(::symlink("/proc/version", (remote + "/version").c_str()), 0);

  ASSERT_TRUE(pass(setup(dir, 1)).isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(h.messages, Strings{"Job received 'version'"});
  EXPECT_EQ(LocalScratch::read(dir + "/version"), proc);
  EXPECT_FALSE(LocalScratch::exists(remote + "/version"));
}

// A partner on the server's side appends to a file every 100 ms while the
// server's clock is an hour behind ours, so the file always looks an hour
// old: it stays on the server for as long as it changes between two looks
// the settle time apart, while a quiet file moves in the same pass. Once
// the partner is done, the next pass moves the whole file.
TEST_F(TransferE2eTest, AFileStillAppendedToStaysHoweverOldItsTimeLooks) {
  const std::string dir = scratch.dir("dir");
  h.ctx.options.remoteSettle = std::chrono::seconds(1);
  putRemote("growing", "piece 0\n");
  age(remote + "/growing", std::chrono::hours(1));
  putRemote("quiet", "done");
  age(remote + "/quiet", std::chrono::hours(1));

  std::atomic<bool> partnerWrites{true};
  std::thread partner([&] {
    for (int piece = 1; partnerWrites; ++piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ofstream(remote + "/growing", std::ios::binary | std::ios::app)
          << "piece " << piece << "\n";
      age(remote + "/growing", std::chrono::hours(1));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const core::Status first = pass(setup(dir, 1));
  const auto took = std::chrono::steady_clock::now() - started;
  partnerWrites = false;
  partner.join();

  ASSERT_TRUE(first.isOk()) << first.message();
  std::vector<std::string> messages = h.messages;
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (Strings{"Job kept 'growing': it is still changing; it moves once it stays "
                               "unchanged for 1 second",
                               "Job received 'quiet'"}));
  EXPECT_EQ(LocalScratch::names(remote), Strings{"growing"});
  EXPECT_EQ(LocalScratch::names(dir), Strings{"quiet"});
  EXPECT_GE(took, std::chrono::seconds(1));

  const std::string whole = LocalScratch::read(remote + "/growing");
  h.messages.clear();
  ASSERT_TRUE(pass(setup(dir, 1)).isOk());
  EXPECT_EQ(h.messages, Strings{"Job received 'growing'"});
  EXPECT_EQ(LocalScratch::read(dir + "/growing"), whole);
  EXPECT_TRUE(LocalScratch::names(remote).empty());
}

// The server stops answering in the middle of a copy. The copy fails after
// the idle limit; nothing after that may wait on the session again (closing
// the file's handle must not wait a second idle limit).
class SilentServerTest : public TransferE2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(SilentServerTest, NothingWaitsOnTheSessionAfterTheTimeOut) {
  const int direction = GetParam();
  const std::string dir = scratch.dir("dir");
  const std::string data = pattern(24 << 20, 9);
  if (direction == 0) {
    LocalScratch::write(dir + "/big", data);
  } else {
    putRemote("big", data);
  }
  opts.idleTimeout = std::chrono::seconds(2);
  const core::Transfer tr = setup(dir, direction);
  std::unique_ptr<core::Session> session;
  ASSERT_TRUE(core::connect(tr, opts, h.log, session).isOk());
  ActDuringCopy client(session->sftp(), remote + "/big",
                       [this] { server->pauseConnections(true); });

  const core::Status s =
      direction == 0 ? core::send(tr, client, h.ctx) : core::receive(tr, client, h.ctx);
  session->close();
  const auto returned = std::chrono::steady_clock::now();
  server->pauseConnections(false);

  ASSERT_FALSE(s.isOk());
  ASSERT_TRUE(client.failedAt.has_value());
  EXPECT_NE(s.message().find("no progress from the server for 2 seconds"), std::string::npos)
      << s.message();
  // No second idle limit: only the time to log a line.
  EXPECT_LT(returned - *client.failedAt, std::chrono::seconds(1));
  if (direction == 0) {
    EXPECT_EQ(LocalScratch::read(dir + "/big"), data);
  } else {
    EXPECT_EQ(LocalScratch::read(remote + "/big"), data);
    EXPECT_TRUE(LocalScratch::names(dir).empty());  // no temporary file left
  }
}

// A spread file's parts wait on one connection: once it is silent for the
// limit, every part has failed, not one after the other.
TEST_F(TransferE2eTest, SilentServerFailsASpreadFilesCloseWithinOneLimit) {
  const std::string dir = scratch.dir("dir");
  const std::string data = pattern(24 << 20, 10);
  LocalScratch::write(dir + "/big", data);
  opts.idleTimeout = std::chrono::seconds(2);
  opts.spreadFromRoundTrip = std::chrono::milliseconds(0);
  const core::Transfer tr = setup(dir, 0);
  std::unique_ptr<core::Session> session;
  ASSERT_TRUE(core::connect(tr, opts, h.log, session).isOk());
  std::chrono::steady_clock::time_point paused;
  ActDuringCopy client(
      session->sftp(), remote + "/big",
      [&] {
        server->pauseConnections(true);
        paused = std::chrono::steady_clock::now();
      },
      true);

  const core::Status s = core::send(tr, client, h.ctx);
  const auto returned = std::chrono::steady_clock::now();
  session->close();
  server->pauseConnections(false);

  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("no progress from the server for 2 seconds"), std::string::npos)
      << s.message();
  // One limit and the time to notice it, not one limit per part (about
  // five limits before); wide enough for a loaded machine.
  EXPECT_LT(returned - paused, opts.idleTimeout * 3);
  EXPECT_EQ(LocalScratch::read(dir + "/big"), data);
}

INSTANTIATE_TEST_SUITE_P(UploadAndDownload, SilentServerTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Upload" : "Download"; });

}  // namespace
