// SPDX-License-Identifier: MIT
// The passes on the engine's own SFTP client, against a scripted server for
// what a real one will not do on cue: a source is removed only when every
// request of its copy was answered without error.
#include "ssh/pipelined_sftp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sftp/client.h"
#include "sftp/protocol.h"
#include "sftp/scripted_server.h"
#include "transfer/download.h"
#include "transfer/fake_sftp_client.h"
#include "transfer/upload.h"

namespace {

using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using qbx::test::ScriptedServer;
using qbx::test::ServerScript;
using Strings = std::vector<std::string>;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

ServerScript openSshLike() {
  ServerScript s;
  s.extensions.emplace_back("limits@openssh.com", "1");
  s.maxPacket = 256 * 1024;
  s.maxRead = 255 * 1024;
  s.maxWrite = 255 * 1024;
  return s;
}

class PipelinedPassTest : public ::testing::Test {
 protected:
  // The scripted server's batches decide the order of every step only when
  // a download's disk work runs in line.
  PipelinedPassTest() { h.ctx.options.diskWorkers = 0; }

  void connect(ServerScript script) {
    auto t = std::make_unique<ScriptedServer>(std::move(script));
    server = t.get();
    auto c = std::make_unique<sftp::Client>(std::move(t), std::chrono::seconds(3));
    ASSERT_TRUE(c->start().isOk());
    client = std::make_unique<core::PipelinedSftpClient>(std::move(c));
    ASSERT_FALSE(scratch.root.empty());
    local = scratch.dir("local");
    tr.Name = "Job";
    tr.LocalDir = local;
    tr.RemoteDir = "/out";
  }

  // connect(), with `more` as the channels the client may open beside the
  // first, one each; the server refuses any channel after those.
  void connectChannels(ServerScript first, std::vector<ServerScript> more) {
    auto t = std::make_unique<ScriptedServer>(std::move(first));
    server = t.get();
    channels = {server};
    for (ServerScript& m : more) {
      extra.push_back(std::make_unique<ScriptedServer>(std::move(m)));
      channels.push_back(extra.back().get());
    }
    auto c = std::make_unique<sftp::Client>(std::move(t), std::chrono::seconds(3));
    ASSERT_TRUE(c->start().isOk());
    client = std::make_unique<core::PipelinedSftpClient>(
        std::move(c), [this](const std::function<void()>&, std::unique_ptr<sftp::Client>& out) {
          if (opened >= extra.size()) return false;
          out = std::make_unique<sftp::Client>(std::move(extra[opened++]), std::chrono::seconds(3));
          return true;
        });
    ASSERT_FALSE(scratch.root.empty());
    local = scratch.dir("local");
    tr.Name = "Job";
    tr.LocalDir = local;
    tr.RemoteDir = "/out";
  }

  std::vector<std::string> fsyncedPaths() const {
    std::vector<std::string> out;
    for (const auto& q : server->requestsOf(sftp::SSH_FXP_EXTENDED))
      if (q.extension == sftp::EXT_FSYNC) out.push_back(q.path);
    return out;
  }

  // The log's lines with each temporary name ".<name>.qbx-<16 hex>" given
  // as "<name>".
  Strings messagesUntemp() const {
    static const std::regex temp(R"(/\.([^/']+)\.qbx-[0-9a-f]{16})");
    Strings out;
    for (const std::string& m : h.messages) out.push_back(std::regex_replace(m, temp, "/$1"));
    return out;
  }

  std::vector<std::string> pathsOf(std::uint8_t type) const {
    std::vector<std::string> out;
    for (const auto& q : server->requestsOf(type)) out.push_back(q.path);
    return out;
  }

  LocalScratch scratch;
  std::string local;
  core::Transfer tr;
  PassHarness h;
  ScriptedServer* server = nullptr;
  // connectChannels(): every channel's server, the first one first, and those
  // not yet taken by a client.
  std::vector<ScriptedServer*> channels;
  std::vector<std::unique_ptr<ScriptedServer>> extra;
  std::size_t opened = 0;
  std::unique_ptr<core::PipelinedSftpClient> client;
  const std::string big = randomBytes(6 << 20, 1);
};

TEST_F(PipelinedPassTest, UploadMovesFilesThroughOutOfOrderReplies) {
  ServerScript s = openSshLike();
  s.reverseBatch = 9;
  connect(s);
  LocalScratch::write(local + "/a", big);
  LocalScratch::write(local + "/b", "small");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk()) << (h.messages.empty() ? "" : h.messages[0]);
  EXPECT_EQ(h.messages, (Strings{"Job send 'a'", "Job send 'b'"}));
  EXPECT_TRUE(server->files.at("/out/a") == big);
  EXPECT_EQ(server->files.at("/out/b"), "small");
  EXPECT_TRUE(LocalScratch::names(local).empty());
  // Each file was synced and closed before its source went.
  EXPECT_EQ(fsyncedPaths(), (Strings{"/out/a", "/out/b"}));
}

struct UploadFault {
  const char* name;
  ServerScript script;
  const char* logged;  // the start of the pass's one line
};

ServerScript failingWrite() {
  ServerScript s = openSshLike();
  s.reverseBatch = 6;
  s.failWriteAt = 7 * 255 * 1024;
  return s;
}
ServerScript closingChannel() {
  ServerScript s = openSshLike();
  s.reverseBatch = 6;
  s.closeAfter = 12;
  return s;
}
ServerScript failingFsync() {
  ServerScript s = openSshLike();
  s.fsyncStatus = sftp::SSH_FX_FAILURE;
  return s;
}

class UploadFaults : public PipelinedPassTest, public ::testing::WithParamInterface<UploadFault> {};

TEST_P(UploadFaults, KeepTheSourceOfTheFileNotFullyAnswered) {
  connect(GetParam().script);
  LocalScratch::write(local + "/a", big);
  LocalScratch::write(local + "/b", "next");
  const core::Status st = core::send(tr, *client, h.ctx);
  ASSERT_FALSE(st.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(messagesUntemp()[0].rfind(GetParam().logged, 0), 0u) << h.messages[0];
  EXPECT_TRUE(LocalScratch::read(local + "/a") == big);
  EXPECT_EQ(LocalScratch::read(local + "/b"), "next");
  EXPECT_EQ(server->files.count("/out/b"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFaults,
    ::testing::Values(
        UploadFault{"WriteFailsMidPipeline", failingWrite(),
                    "Error while sending: write '/out/a': the server reported a failure"},
        UploadFault{"ChannelClosesMidPipeline", closingChannel(),
                    "Error while sending: write '/out/a': connection lost (scripted close)"},
        UploadFault{"FsyncFails", failingFsync(),
                    "Error while sending: fsync '/out/a': the server reported a failure"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelinedPassTest, UploadToAServerWithoutFsyncClosesAndMoves) {
  ServerScript s = openSshLike();
  s.extensions = {{"limits@openssh.com", "1"}};
  connect(s);
  EXPECT_FALSE(client->supportsFsync());
  std::vector<core::FlushMissing> told;
  client->onFlushMissing([&](core::FlushMissing why) {
    told.push_back(why);
    h.messages.push_back("told");
  });
  LocalScratch::write(local + "/a", "data");
  LocalScratch::write(local + "/b", "more");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());  // a second pass, nothing to move
  // Told once for the client, before the first file counts as moved.
  EXPECT_EQ(h.messages, (Strings{"told", "Job send 'a'", "Job send 'b'"}));
  EXPECT_EQ(told, std::vector<core::FlushMissing>{core::FlushMissing::NotOffered});
  EXPECT_TRUE(fsyncedPaths().empty());
}

TEST_F(PipelinedPassTest, ReadingFromAServerWithoutFsyncTellsNothing) {
  ServerScript s = openSshLike();
  s.extensions = {{"limits@openssh.com", "1"}};
  connect(s);
  bool told = false;
  client->onFlushMissing([&](core::FlushMissing) { told = true; });
  server->files["/out/a"] = "data";
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk());
  EXPECT_EQ(LocalScratch::read(local + "/a"), "data");
  EXPECT_FALSE(told);
}

TEST_F(PipelinedPassTest, FsyncRefusedByPolicyIsAskedOnceAndTheFilesMove) {
  // OpenSSH's "-P fsync" names the extension and answers "permission
  // denied": no more than a server without it.
  ServerScript s = openSshLike();
  s.fsyncStatus = sftp::SSH_FX_PERMISSION_DENIED;
  connect(s);
  std::vector<core::FlushMissing> told;
  client->onFlushMissing([&](core::FlushMissing why) {
    told.push_back(why);
    h.messages.push_back("told");
  });
  LocalScratch::write(local + "/a", "1");
  LocalScratch::write(local + "/b", "2");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages, (Strings{"told", "Job send 'a'", "Job send 'b'"}));
  EXPECT_EQ(told, std::vector<core::FlushMissing>{core::FlushMissing::Refused});
  EXPECT_EQ(fsyncedPaths(), Strings{"/out/a"});
  EXPECT_FALSE(client->supportsFsync());
}

TEST_F(PipelinedPassTest, DownloadThroughShortAndReorderedReplies) {
  ServerScript s = openSshLike();
  s.reverseBatch = 7;
  s.shortRead = 100000;
  connect(s);
  server->files["/out/a"] = big;
  server->files["/out/b"] = "tiny";
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk())
      << (h.messages.empty() ? "" : h.messages[0]);
  EXPECT_TRUE(LocalScratch::read(local + "/a") == big);
  EXPECT_EQ(LocalScratch::read(local + "/b"), "tiny");
  EXPECT_TRUE(server->files.empty());
}

// The scripted server, like some real ones, lists its files without their
// modification time and gives it only to an fstat: the client says which
// answers carry one, and a download still moves every file in one pass,
// judging the listing by what it shows.
TEST_F(PipelinedPassTest, DownloadFromAServerWhoseListingGivesNoTimes) {
  connect(openSshLike());
  server->files["/out/a"] = "alpha";
  server->files["/out/b"] = "beta";
  std::vector<core::RemoteEntry> listed;
  ASSERT_TRUE(client->readDir("/out", listed).isOk());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].attrs.hasMtime);
  core::RemoteAttributes a;
  ASSERT_TRUE(client->stat("/out/a", a).isOk());
  EXPECT_TRUE(a.hasMtime);

  h.ctx.options.remoteSettle = std::chrono::milliseconds(200);
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk())
      << (h.messages.empty() ? "" : h.messages[0]);
  EXPECT_EQ(h.messages, (Strings{"Job received 'a'", "Job received 'b'"}));
  EXPECT_TRUE(server->files.empty());
}

TEST_F(PipelinedPassTest, DownloadCutMidPipelineRemovesNothing) {
  ServerScript s = openSshLike();
  s.reverseBatch = 5;
  s.closeAfter = 15;
  connect(s);
  server->files["/out/a"] = big;
  const core::Status st = core::receive(tr, *client, h.ctx);
  ASSERT_FALSE(st.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0],
            "Error while receiving: read '/out/a': connection lost (scripted close)");
  EXPECT_TRUE(server->files.at("/out/a") == big);
  EXPECT_TRUE(pathsOf(sftp::SSH_FXP_REMOVE).empty());
}

// A server whose listing never ends: the pass lists a bounded number of
// entries, says so, and moves the files among them.
TEST_F(PipelinedPassTest, DownloadOfAListingWithoutEndMovesWhatItListed) {
  ServerScript s = openSshLike();
  s.endlessListing = 1000;
  connect(s);
  server->files["/out/a"] = "first";
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk())
      << (h.messages.empty() ? "" : h.messages[0]);
  EXPECT_EQ(h.messages, (Strings{"Job: more than 100000 entries in the remote folder; this pass "
                                 "looks at the first 100000 only",
                                 "Job received 'a'"}));
  EXPECT_EQ(LocalScratch::read(local + "/a"), "first");
  EXPECT_LE(server->requestsOf(sftp::SSH_FXP_READDIR).size(), 102u);
}

// Stop pressed while a listing without end goes on: the listing ends at
// the next READDIR, and the pass ends as at a stop check (one signal taken,
// no line), the files left where they are.
TEST_F(PipelinedPassTest, StopEndsAListingBetweenTwoRequests) {
  ServerScript s = openSshLike();
  s.endlessListing = 10;
  auto t = std::make_unique<ScriptedServer>(std::move(s));
  server = t.get();
  server->files["/out/a"] = "stays";
  std::size_t readdirs = 0;
  server->onRequest = [&](const qbx::test::ScriptedRequest& q) {
    if (q.type == sftp::SSH_FXP_READDIR && ++readdirs == 20) {
      h.stop.put();
      h.stop.put();
    }
  };
  auto c = std::make_unique<sftp::Client>(std::move(t), std::chrono::seconds(3));
  c->stopWhen([this] { return h.stop.size() > 0; });
  ASSERT_TRUE(c->start().isOk());
  client = std::make_unique<core::PipelinedSftpClient>(std::move(c));
  tr.Name = "Job";
  tr.LocalDir = scratch.dir("local");
  tr.RemoteDir = "/out";

  EXPECT_EQ(core::receive(tr, *client, h.ctx).message(), core::kStopping);
  EXPECT_TRUE(h.messages.empty()) << h.messages[0];
  EXPECT_EQ(h.stop.size(), 1u);
  EXPECT_EQ(readdirs, 20u);
  EXPECT_EQ(server->files.at("/out/a"), "stays");
}

TEST_F(PipelinedPassTest, DownloadReadErrorMidPipelineRemovesNothing) {
  ServerScript s = openSshLike();
  s.reverseBatch = 4;
  s.failReadAt = 3 * 255 * 1024;
  connect(s);
  server->files["/out/a"] = big;
  ASSERT_FALSE(core::receive(tr, *client, h.ctx).isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0], "Error while receiving: read '/out/a': the server reported a failure");
  EXPECT_TRUE(server->files.at("/out/a") == big);
  EXPECT_TRUE(pathsOf(sftp::SSH_FXP_REMOVE).empty());
}

// --- Several files in flight --------------------------------------------------
// The scripted server holds its answers until a batch is full or the client
// waits, so files written one after another are still unanswered when the
// next begins.

std::vector<std::string> namesOf(const std::string& folder) {
  return LocalScratch::names(folder);
}

struct FlightFault {
  const char* name;
  ServerScript script;
  const char* logged;
};

ServerScript heldAnswers() {
  ServerScript s = openSshLike();
  s.reverseBatch = 16;
  return s;
}
ServerScript failingIn(const char* path, std::uint64_t writeAt, std::uint32_t fsync,
                       std::uint32_t close) {
  ServerScript s = heldAnswers();
  s.failIn = path;
  s.failWriteAt = writeAt;
  s.fsyncStatus = fsync;
  s.closeStatus = close;
  return s;
}

ServerScript refusingOpen(const char* path) {
  ServerScript s = heldAnswers();
  s.failIn = path;
  s.openStatus = sftp::SSH_FX_PERMISSION_DENIED;
  return s;
}

class FlightFaults : public PipelinedPassTest, public ::testing::WithParamInterface<FlightFault> {};

TEST_P(FlightFaults, OnlyFilesFullyAnsweredBeforeTheErrorLoseTheirSource) {
  connect(GetParam().script);
  const Strings names = {"a", "b", "c", "d", "e", "f"};
  for (std::size_t i = 0; i < names.size(); ++i)
    LocalScratch::write(local + "/" + names[i], randomBytes(3000 + i, static_cast<unsigned>(i)));
  const core::Status st = core::send(tr, *client, h.ctx);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(messagesUntemp(), (Strings{"Job send 'a'", "Job send 'b'", GetParam().logged}));
  EXPECT_EQ(namesOf(local), (Strings{"c", "d", "e", "f"}));
  EXPECT_EQ(server->files.at("/out/a"), randomBytes(3000, 0));
  EXPECT_EQ(server->files.at("/out/b"), randomBytes(3001, 1));
  // The files after "c" were written before its answers came: they were in
  // flight, and are abandoned with their sources kept.
  const Strings opened = pathsOf(sftp::SSH_FXP_OPEN);
  EXPECT_NE(std::find(opened.begin(), opened.end(), "/out/d"), opened.end());
  // Nothing else stays on the server: no file under its own name that the
  // log does not name, no temporary file.
  EXPECT_EQ(server->files.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlightFaults,
    ::testing::Values(
        // The create of "c" goes out before the handles of "a" and "b" came
        // back, and its writes wait behind it; its refusal ends the pass
        // where the file stands in the folder.
        FlightFault{"CreateRefused", refusingOpen("/out/c"),
                    "Error while sending: open '/out/c': permission denied"},
        FlightFault{"WriteFails", failingIn("/out/c", 0, sftp::SSH_FX_OK, sftp::SSH_FX_OK),
                    "Error while sending: write '/out/c': the server reported a failure"},
        FlightFault{"FsyncFails",
                    failingIn("/out/c", UINT64_MAX, sftp::SSH_FX_FAILURE, sftp::SSH_FX_OK),
                    "Error while sending: fsync '/out/c': the server reported a failure"},
        FlightFault{
            "CloseFails",
            failingIn("/out/c", UINT64_MAX, sftp::SSH_FX_OK, sftp::SSH_FX_PERMISSION_DENIED),
            "Error while sending: close '/out/c': permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// The channel closes at several points of a pass with files in flight: every
// file whose line was logged is complete on the server and gone here, every
// other file is still here as it was, and one error line ends the pass.
class FlightCut : public PipelinedPassTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FlightCut, SourcesGoOnlyForLoggedFiles) {
  ServerScript s = heldAnswers();
  s.closeAfter = GetParam();
  connect(s);
  const Strings names = {"a", "b", "c", "d", "e", "f", "g"};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // "c" and "f" take several write requests each.
    data.push_back(randomBytes(i % 3 == 2 ? 600 * 1024 : 2000, static_cast<unsigned>(i)));
    LocalScratch::write(local + "/" + names[i], data.back());
  }
  ASSERT_FALSE(core::send(tr, *client, h.ctx).isOk());
  ASSERT_FALSE(h.messages.empty());
  EXPECT_EQ(h.messages.back().rfind("Error while sending: ", 0), 0u) << h.messages.back();
  EXPECT_NE(h.messages.back().find("connection lost (scripted close)"), std::string::npos);
  std::size_t logged = 0;
  for (; logged + 1 < h.messages.size(); ++logged)
    EXPECT_EQ(h.messages[logged], "Job send '" + names[logged] + "'");
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (i < logged) {
      EXPECT_FALSE(LocalScratch::exists(local + "/" + names[i]));
      EXPECT_TRUE(server->files.at("/out/" + names[i]) == data[i]);
    } else {
      EXPECT_TRUE(LocalScratch::read(local + "/" + names[i]) == data[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, FlightCut, ::testing::Values(3, 6, 9, 12, 17, 23, 30));

TEST_F(PipelinedPassTest, ChannelClosingWithManyCreatesOutstandingKeepsEverySource) {
  ServerScript s = heldAnswers();
  s.reverseBatch = 64;  // no handle comes back before the channel closes
  s.closeAfter = 15;    // the limits, the folder's listing (four requests), then ten creates
  connect(s);
  for (int i = 0; i < 20; ++i) LocalScratch::write(local + "/f" + std::to_string(100 + i), "x");
  ASSERT_FALSE(core::send(tr, *client, h.ctx).isOk());
  // Ten creates were out when the channel closed, none of them answered.
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_OPEN).size(), 10u);
  EXPECT_TRUE(pathsOf(sftp::SSH_FXP_WRITE).empty());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0].rfind("Error while sending: open '/out/.f100.qbx-", 0), 0u);
  EXPECT_NE(h.messages[0].find("': connection lost (scripted close)"), std::string::npos);
  EXPECT_EQ(namesOf(local).size(), 20u);
}

TEST_F(PipelinedPassTest, StopWithFilesInFlightFinishesThemAndLeavesTheNextUntouched) {
  connect(heldAnswers());
  for (const char* n : {"a", "b", "c", "d", "e"}) LocalScratch::write(local + "/" + n, n);
  // Stop is pressed while "c" is being written, "a" and "b" still unanswered.
  server->onRequest = [&](const qbx::test::ScriptedRequest& q) {
    if (q.type == sftp::SSH_FXP_OPEN && q.path == "/out/c") {
      (void)h.stop.put();
      (void)h.stop.put();
    }
  };
  const core::Status st = core::send(tr, *client, h.ctx);
  EXPECT_EQ(st.message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Job send 'a'", "Job send 'b'", "Job send 'c'"}));
  EXPECT_EQ(namesOf(local), (Strings{"d", "e"}));
  EXPECT_EQ(server->files.at("/out/c"), "c");
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_OPEN), (Strings{"/out/a", "/out/b", "/out/c"}));
  EXPECT_EQ(fsyncedPaths(), (Strings{"/out/a", "/out/b", "/out/c"}));
}

TEST_F(PipelinedPassTest, LinesKeepTheFoldersOrderWithFilesInFlight) {
  connect(heldAnswers());
  LocalScratch::write(local + "/a", "1");
  ASSERT_EQ(::symlink((local + "/a").c_str(), (local + "/b").c_str()), 0);
  LocalScratch::write(local + "/c", "3");
  ASSERT_EQ(::mkfifo((local + "/d").c_str(), 0600), 0);
  LocalScratch::write(local + "/e", "5");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages,
            (Strings{"Job send 'a'", "Job kept 'b': it is a symbolic link", "Job send 'c'",
                     "Job kept 'd': it is not a regular file", "Job send 'e'"}));
  EXPECT_EQ(namesOf(local), (Strings{"b", "d"}));
}

TEST_F(PipelinedPassTest, EveryFileIsFinishedWhenThePassEnds) {
  // A pass that returns ok has answered every file: no handle left open.
  connect(heldAnswers());
  for (int i = 0; i < 100; ++i) LocalScratch::write(local + "/f" + std::to_string(1000 + i), "x");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages.size(), 100u);
  EXPECT_TRUE(namesOf(local).empty());
  EXPECT_EQ(server->openHandles, 0u);
  EXPECT_EQ(server->files.size(), 100u);
  const Strings closed = pathsOf(sftp::SSH_FXP_CLOSE);
  EXPECT_EQ(std::count_if(closed.begin(), closed.end(), [](const auto& p) { return p != "/out"; }),
            100);
}

// Downloads: the look at the remote file after the copy, the close and the
// removal stay in flight while the next files are copied.

std::map<std::string, std::string> remoteFiles(const Strings& names, std::size_t size) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out["/out/" + names[i]] = randomBytes(size + i, static_cast<unsigned>(i));
  return out;
}

TEST_F(PipelinedPassTest, DownloadOpenRefusedAmongFilesOpenedAheadEndsThePassThere) {
  ServerScript s = refusingOpen("/out/c");
  connect(s);
  const Strings names = {"a", "b", "c", "d", "e", "f"};
  const auto files = remoteFiles(names, 3000);
  server->files = files;
  ASSERT_FALSE(core::receive(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages, (Strings{"Job received 'a'", "Job received 'b'",
                                 "Error while receiving: open '/out/c': permission denied"}));
  // The files after "c" were opened ahead, to be read only: they stay on the
  // server, and nothing of them is here, not even a temporary file.
  const Strings opened = pathsOf(sftp::SSH_FXP_OPEN);
  EXPECT_NE(std::find(opened.begin(), opened.end(), "/out/f"), opened.end());
  EXPECT_EQ(namesOf(local), (Strings{"a", "b"}));
  for (const char* n : {"c", "d", "e", "f"})
    EXPECT_TRUE(server->files.at(std::string("/out/") + n) == files.at(std::string("/out/") + n));
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_REMOVE), (Strings{"/out/a", "/out/b"}));
  EXPECT_EQ(server->openHandles, 0u);
}

// A server that refuses opens past 20 handles and does not say so: the
// files opened ahead beyond that are refused, the flight shrinks, and every
// file moves.
TEST_F(PipelinedPassTest, DownloadPastAHandleLimitTheServerDoesNotAnnounce) {
  ServerScript s = heldAnswers();
  s.extensions = {{"posix-rename@openssh.com", "1"}, {"fsync@openssh.com", "1"}};
  s.handleLimit = 20;
  connect(s);
  Strings names, lines;
  for (int i = 0; i < 150; ++i) {
    names.push_back("f" + std::to_string(100 + i));
    lines.push_back("Job received '" + names.back() + "'");
  }
  const auto files = remoteFiles(names, 1500);
  server->files = files;
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk()) << ::testing::PrintToString(h.messages);
  EXPECT_EQ(h.messages, lines);
  EXPECT_EQ(namesOf(local), names);
  for (const std::string& n : names)
    EXPECT_TRUE(LocalScratch::read(local + "/" + n) == files.at("/out/" + n)) << n;
  EXPECT_TRUE(server->files.empty());
  EXPECT_EQ(server->openHandles, 0u);
}

TEST_F(PipelinedPassTest, DownloadRemovalsGoOutWithoutWaitingForTheOnesBefore) {
  ServerScript s = openSshLike();
  s.reverseBatch = SIZE_MAX;  // nothing is answered until the client waits
  connect(s);
  Strings names;
  for (int i = 0; i < 12; ++i) names.push_back("f" + std::to_string(10 + i));
  const auto files = remoteFiles(names, 2000);
  server->files = files;
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk());
  Strings lines;
  for (const std::string& n : names) lines.push_back("Job received '" + n + "'");
  EXPECT_EQ(h.messages, lines);
  EXPECT_EQ(namesOf(local), names);
  EXPECT_TRUE(server->files.empty());
  // A removal that waited for the answer to the one before would go out
  // alone between two of the client's waits, costing a round trip a file.
  std::map<std::size_t, std::size_t> removalsPerWait;
  for (const auto& q : server->requestsOf(sftp::SSH_FXP_REMOVE))
    ++removalsPerWait[q.releasesBefore];
  std::size_t most = 0;
  for (const auto& [wait, n] : removalsPerWait) most = std::max(most, n);
  EXPECT_GE(most, 4u);
}

TEST_F(PipelinedPassTest, DownloadRemoveRefusedMidFlightEndsThePassInOrder) {
  ServerScript s = heldAnswers();
  s.failIn = "/out/c";
  s.removeStatus = sftp::SSH_FX_PERMISSION_DENIED;
  connect(s);
  const Strings names = {"a", "b", "c", "d", "e", "f"};
  const auto files = remoteFiles(names, 3000);
  server->files = files;
  ASSERT_FALSE(core::receive(tr, *client, h.ctx).isOk());
  ASSERT_GE(h.messages.size(), 3u);
  EXPECT_EQ(Strings(h.messages.begin(), h.messages.begin() + 3),
            (Strings{"Job received 'a'", "Job received 'b'",
                     "Error failed to remove remote file: remove '/out/c': "
                     "permission denied"}));
  // The files behind "c" whose removals went out before its refusal came
  // are finished: those the server removed are logged after the error, in
  // the folder's order (here the answers held in batches let "d" out at
  // least). Nothing else behind "c" is removed or left here, not even a
  // temporary file.
  Strings after(h.messages.begin() + 3, h.messages.end());
  ASSERT_FALSE(after.empty());
  ASSERT_LE(after.size(), 3u);
  Strings removed = {"/out/a", "/out/b", "/out/c"};
  Strings here = {"a", "b", "c"};
  for (std::size_t i = 3; i < names.size(); ++i) {
    const std::string& n = names[i];
    SCOPED_TRACE(n);
    if (i - 3 < after.size()) {
      EXPECT_EQ(after[i - 3], "Job received '" + n + "'");
      EXPECT_EQ(server->files.count("/out/" + n), 0u);
      removed.push_back("/out/" + n);
      here.push_back(n);
    } else {
      EXPECT_TRUE(server->files.at("/out/" + n) == files.at("/out/" + n));
    }
  }
  // "c" was in place before its removal was refused, and stays on the server.
  EXPECT_TRUE(server->files.at("/out/c") == files.at("/out/c"));
  EXPECT_EQ(namesOf(local), here);
  for (const std::string& n : here)
    EXPECT_TRUE(LocalScratch::read(local + "/" + n) == files.at("/out/" + n)) << n;
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_REMOVE), removed);
}

TEST_F(PipelinedPassTest, DownloadCopyThatCannotBePlacedMidFlightEndsThePassAfterTheOnesBefore) {
  connect(heldAnswers());
  const Strings names = {"a", "b", "c", "d", "e", "f"};
  const auto files = remoteFiles(names, 3000);
  server->files = files;
  // A folder that is not empty under the name of "d": its copy cannot
  // replace it, while the removals of the files before are still in flight.
  ASSERT_EQ(::mkdir((local + "/d").c_str(), 0700), 0);
  LocalScratch::write(local + "/d/inside", "x");
  ASSERT_FALSE(core::receive(tr, *client, h.ctx).isOk());
  ASSERT_EQ(h.messages.size(), 4u);
  EXPECT_EQ(Strings(h.messages.begin(), h.messages.begin() + 3),
            (Strings{"Job received 'a'", "Job received 'b'", "Job received 'c'"}));
  EXPECT_EQ(h.messages[3].rfind("Error can not open local file: ", 0), 0u) << h.messages[3];
  EXPECT_EQ(namesOf(local), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(LocalScratch::read(local + "/d/inside"), "x");
  for (const char* n : {"d", "e", "f"})
    EXPECT_TRUE(server->files.at(std::string("/out/") + n) == files.at(std::string("/out/") + n));
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_REMOVE), (Strings{"/out/a", "/out/b", "/out/c"}));
}

class DownloadFlightCut : public PipelinedPassTest,
                          public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DownloadFlightCut, SourcesGoOnlyForLoggedFilesAndNoTemporaryFileStays) {
  ServerScript s = heldAnswers();
  s.closeAfter = GetParam();
  connect(s);
  const Strings names = {"a", "b", "c", "d", "e", "f", "g"};
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < names.size(); ++i)
    files["/out/" + names[i]] =
        randomBytes(i % 3 == 2 ? 600 * 1024 : 2000, static_cast<unsigned>(i));
  server->files = files;
  ASSERT_FALSE(core::receive(tr, *client, h.ctx).isOk());
  // The error line, after the files received before it; after it, a line
  // for each file whose copy is in place while it stays on the server.
  std::size_t logged = 0;
  while (logged < h.messages.size() && h.messages[logged].rfind("Job received '", 0) == 0) {
    EXPECT_EQ(h.messages[logged], "Job received '" + names[logged] + "'");
    ++logged;
  }
  ASSERT_LT(logged, h.messages.size());
  EXPECT_NE(h.messages[logged].find("connection lost (scripted close)"), std::string::npos)
      << h.messages[logged];
  for (std::size_t i = logged + 1; i < h.messages.size(); ++i) {
    EXPECT_EQ(h.messages[i].rfind("Job kept '", 0), 0u) << h.messages[i];
    EXPECT_NE(h.messages[i].find("': its copy is in place"), std::string::npos) << h.messages[i];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string& data = files.at("/out/" + names[i]);
    const auto remote = server->files.find("/out/" + names[i]);
    if (i < logged) {
      EXPECT_EQ(remote, server->files.end());
    } else if (remote != server->files.end()) {
      EXPECT_TRUE(remote->second == data);
    }
    // A local file is there only whole, never a temporary one. A removal
    // cut off before its answer may have gone through: its copy was in
    // place before it was asked.
    if (i < logged || remote == server->files.end() ||
        LocalScratch::exists(local + "/" + names[i])) {
      EXPECT_TRUE(LocalScratch::read(local + "/" + names[i]) == data);
    }
  }
  for (const std::string& n : namesOf(local))
    EXPECT_EQ(std::find(names.begin(), names.end(), n) == names.end(), false) << n;
}

INSTANTIATE_TEST_SUITE_P(Cuts, DownloadFlightCut, ::testing::Values(3, 6, 9, 12, 17, 23, 30));

TEST_F(PipelinedPassTest, DownloadStopWithFilesInFlightFinishesThemAndLeavesTheNextUntouched) {
  connect(heldAnswers());
  auto files = remoteFiles({"a", "b", "c", "d", "e"}, 100);
  // Too large to be opened ahead: its open is the start of its copy.
  files["/out/c"] = randomBytes(1 << 20, 7);
  server->files = files;
  server->onRequest = [&](const qbx::test::ScriptedRequest& q) {
    if (q.type == sftp::SSH_FXP_OPEN && q.path == "/out/c") {
      (void)h.stop.put();
      (void)h.stop.put();
    }
  };
  const core::Status st = core::receive(tr, *client, h.ctx);
  EXPECT_EQ(st.message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Job received 'a'", "Job received 'b'", "Job received 'c'"}));
  EXPECT_EQ(namesOf(local), (Strings{"a", "b", "c"}));
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_OPEN), (Strings{"/out/a", "/out/b", "/out/c"}));
  EXPECT_EQ(server->files.size(), 2u);
}

// A file opened ahead is only read-opened: a Stop taken when the pass
// reaches it leaves it on the server as it was, as without opening ahead.
TEST_F(PipelinedPassTest, DownloadStopLeavesFilesOpenedAheadOnTheServer) {
  connect(heldAnswers());
  auto files = remoteFiles({"a", "b", "d"}, 100);
  files["/out/big"] = randomBytes(1 << 20, 9);  // listed between "b" and "d"
  server->files = files;
  // Stop is pressed once "a" is copied, "b" already opened ahead.
  server->onRequest = [&](const qbx::test::ScriptedRequest& q) {
    if (q.type == sftp::SSH_FXP_STAT && q.path == "/out/a" && h.stop.size() == 0) {
      (void)h.stop.put();
      (void)h.stop.put();
    }
  };
  const core::Status st = core::receive(tr, *client, h.ctx);
  EXPECT_EQ(st.message(), core::kStopping);
  EXPECT_EQ(h.messages, (Strings{"Job received 'a'"}));
  EXPECT_EQ(namesOf(local), (Strings{"a"}));
  EXPECT_EQ(pathsOf(sftp::SSH_FXP_OPEN), (Strings{"/out/a", "/out/b"}));
  for (const char* name : {"/out/b", "/out/big", "/out/d"}) {
    ASSERT_EQ(server->files.count(name), 1u) << name;
    EXPECT_TRUE(server->files.at(name) == files.at(name)) << name;
  }
  EXPECT_EQ(h.stop.size(), 1u);
}

TEST_F(PipelinedPassTest, DownloadLinesKeepTheFoldersOrderWithFilesInFlight) {
  connect(heldAnswers());
  server->files = remoteFiles({"a", "b", "c"}, 100);
  // "b" grows between its copy and the look at it afterwards.
  server->onRequest = [&](const qbx::test::ScriptedRequest& q) {
    if (q.type == sftp::SSH_FXP_STAT && q.path == "/out/b") server->files["/out/b"] += "more";
  };
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages, (Strings{"Job received 'a'", "Job kept 'b': it changed during the copy",
                                 "Job received 'c'"}));
  EXPECT_EQ(namesOf(local), (Strings{"a", "c"}));
}

// --- A large file over several channels ---------------------------------------
// Each scripted channel keeps its own files, so these look at what each
// channel was asked; the real server shows the whole file (transfer_e2e_test).

const std::string kSpread = "/out/big";

std::string spreadFile() {
  return randomBytes(core::kSpreadFileBytes + 3 * core::kStripeBytes / 2, 7);
}

// The stripe each byte range of `requests` lies in, all of them `stripe` of
// `count`.
bool allInStripes(const std::vector<qbx::test::ScriptedRequest>& requests, std::uint64_t stripe,
                  std::uint64_t count) {
  return std::all_of(requests.begin(), requests.end(), [&](const auto& q) {
    const std::uint64_t first = q.offset / core::kStripeBytes;
    const std::uint64_t last = (q.offset + q.length - 1) / core::kStripeBytes;
    return first == last && first % count == stripe;
  });
}

TEST_F(PipelinedPassTest, LargeFileIsSpreadOverTheChannelsTheServerTakes) {
  // Three channels offered, the fourth refused: the file goes over three.
  std::vector<ServerScript> more(2, openSshLike());
  connectChannels(openSshLike(), more);
  const std::string data = spreadFile();
  for (ScriptedServer* c : channels) c->files[kSpread] = data;
  LocalScratch::write(local + "/small", "stays on one channel");

  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk()) << ::testing::PrintToString(h.messages);
  EXPECT_TRUE(LocalScratch::read(local + "/big") == data);
  EXPECT_EQ(opened, 2u);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto reads = channels[i]->requestsOf(sftp::SSH_FXP_READ);
    EXPECT_FALSE(reads.empty()) << i;
    // The end of the file is looked for past the stripes, on the first
    // channel alone.
    const auto pastEnd = std::stable_partition(
        reads.begin(), reads.end(), [&](const auto& q) { return q.offset < data.size(); });
    EXPECT_EQ(reads.end() - pastEnd, i == 0 ? 1 : 0) << i;
    reads.erase(pastEnd, reads.end());
    EXPECT_TRUE(allInStripes(reads, i, 3)) << i;
    EXPECT_EQ(channels[i]->openHandles, 0u) << i;
  }
  EXPECT_EQ(server->files.count(kSpread), 0u);  // removed on the first channel, once

  h.messages.clear();
  LocalScratch::write(local + "/next", "after");
  for (ScriptedServer* c : channels) c->files.clear();
  for (std::size_t i = 1; i < channels.size(); ++i) channels[i]->files[kSpread] = "";
  for (ScriptedServer* c : channels) c->requests.clear();
  // Each channel here has a store of its own, so the other channels could
  // not open a temporary file the first made: the file is written in place.
  tr.WriteInPlace = true;
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk()) << ::testing::PrintToString(h.messages);
  EXPECT_EQ(h.messages, (Strings{"Job send 'big'", "Job send 'next'", "Job send 'small'"}));
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto opens = channels[i]->requestsOf(sftp::SSH_FXP_OPEN);
    ASSERT_FALSE(opens.empty()) << i;
    const auto writes = channels[i]->requestsOf(sftp::SSH_FXP_WRITE);
    EXPECT_TRUE(allInStripes(writes, i, 3)) << i;
    // Every channel's part is flushed to disk and closed.
    EXPECT_EQ(channels[i]->openHandles, 0u) << i;
  }
  // Only the first channel creates; the others open what it made.
  EXPECT_TRUE(channels[1]->requestsOf(sftp::SSH_FXP_OPEN).size() == 1);
  EXPECT_EQ(channels[0]->files.at(kSpread).substr(0, core::kStripeBytes),
            data.substr(0, core::kStripeBytes));
  EXPECT_TRUE(LocalScratch::names(local).empty());
}

// The parts of a spread read open the name after the first handle did: a
// part that finds another file there (replaced meanwhile) must not mix it
// into the copy. The first handle then reads the whole file.
TEST_F(PipelinedPassTest, SpreadPartFindingAnotherFileLeavesTheReadToTheFirst) {
  std::vector<ServerScript> more(3, openSshLike());
  connectChannels(openSshLike(), more);
  const std::string data = spreadFile();
  server->files[kSpread] = data;
  for (std::size_t i = 1; i < channels.size(); ++i)
    channels[i]->files[kSpread] = randomBytes(data.size() + i, static_cast<unsigned>(40 + i));

  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(h.messages, Strings{"Job received 'big'"});
  EXPECT_TRUE(LocalScratch::read(local + "/big") == data);
  for (std::size_t i = 1; i < channels.size(); ++i) {
    EXPECT_TRUE(channels[i]->requestsOf(sftp::SSH_FXP_READ).empty()) << i;
    EXPECT_EQ(channels[i]->openHandles, 0u) << i;
  }
}

// A size is optional in SFTP v3 and may be short of the content (a link to
// a proc-like file says 0): the copy reads on to the server's end of file,
// a large file spread over the channels too, past its last stripe.
struct SaidSize {
  const char* name;
  bool noSize;
  std::uint64_t said;
};

class DownloadSaidSize : public PipelinedPassTest,
                         public ::testing::WithParamInterface<SaidSize> {};

TEST_P(DownloadSaidSize, CopiesTheWholeFile) {
  const SaidSize& c = GetParam();
  ServerScript s = heldAnswers();
  s.noSize = c.noSize;
  s.saidSize = c.said;
  s.saidSizeIn = kSpread;
  std::vector<ServerScript> more(3, s);
  connectChannels(s, more);
  const std::string data = spreadFile();
  for (ScriptedServer* ch : channels) ch->files[kSpread] = data;
  const auto small = remoteFiles({"a", "b"}, 5000);
  for (const auto& [path, bytes] : small) server->files[path] = bytes;

  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk()) << ::testing::PrintToString(h.messages);

  EXPECT_EQ(h.messages, (Strings{"Job received 'a'", "Job received 'b'", "Job received 'big'"}));
  EXPECT_TRUE(LocalScratch::read(local + "/big") == data);
  EXPECT_TRUE(LocalScratch::read(local + "/a") == small.at("/out/a"));
  EXPECT_TRUE(server->files.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadSaidSize,
    ::testing::Values(SaidSize{"NoSize", true, UINT64_MAX}, SaidSize{"SizeZero", false, 0},
                      SaidSize{"SizeOfTheStripesOnly", false, core::kSpreadFileBytes}),
    [](const auto& info) { return std::string(info.param.name); });

// The server flushes one channel's files one after the other: past the
// first few, small files to be flushed take the channels in turn, each
// written, flushed and closed whole on its own channel. Without the flush
// there is nothing to run side by side, and they stay on the first.
TEST_F(PipelinedPassTest, SmallFlushedFilesTakeTheChannelsInTurn) {
  for (const bool fsync : {true, false}) {
    SCOPED_TRACE(fsync);
    h.messages.clear();
    ServerScript script = openSshLike();
    if (!fsync) script.extensions = {{"limits@openssh.com", "1"}};
    connectChannels(script, std::vector<ServerScript>(3, script));
    Strings names, lines;
    for (int i = 0; i < 40; ++i) {
      names.push_back("f" + std::to_string(10 + i));
      lines.push_back("Job send '" + names.back() + "'");
      LocalScratch::write(local + "/" + names.back(), "content of " + names.back());
    }

    ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk()) << ::testing::PrintToString(h.messages);

    EXPECT_EQ(h.messages, lines);
    EXPECT_TRUE(LocalScratch::names(local).empty());
    std::size_t landed = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      SCOPED_TRACE(i);
      const ScriptedServer& c = *channels[i];
      for (const auto& [path, data] : c.files) {
        EXPECT_EQ(data, "content of " + path.substr(5)) << path;
        ++landed;
      }
      EXPECT_EQ(c.requestsOf(sftp::SSH_FXP_OPEN).size(), c.files.size());
      std::size_t flushed = 0;
      for (const auto& q : c.requestsOf(sftp::SSH_FXP_EXTENDED))
        flushed += q.extension == sftp::EXT_FSYNC ? 1 : 0;
      EXPECT_EQ(flushed, fsync ? c.files.size() : 0u);
      EXPECT_EQ(c.openHandles, 0u);
      if (fsync) {
        EXPECT_GE(c.files.size(), 5u);
      } else if (i > 0) {
        EXPECT_TRUE(c.files.empty());
      }
    }
    EXPECT_EQ(landed, names.size());
    channels.clear();
    extra.clear();
    opened = 0;
    client.reset();
  }
}

struct SpreadFault {
  const char* name;
  int direction;
  ServerScript second;  // the second channel's server
  const char* logged;
};

ServerScript secondWith(std::uint64_t failWriteAt, std::uint64_t failReadAt, std::size_t closeAfter,
                        std::uint32_t fsync) {
  ServerScript s = openSshLike();
  s.reverseBatch = 4;
  s.failWriteAt = failWriteAt;
  s.failReadAt = failReadAt;
  s.closeAfter = closeAfter;
  s.fsyncStatus = fsync;
  return s;
}

class SpreadFaults : public PipelinedPassTest, public ::testing::WithParamInterface<SpreadFault> {};

// Whatever fails on a channel other than the first fails the whole file
// with the line a failure on one channel gives, and its source stays.
TEST_P(SpreadFaults, FailTheFileAndKeepItsSource) {
  const SpreadFault& f = GetParam();
  connectChannels(openSshLike(), {f.second});
  const std::string data = spreadFile();
  if (f.direction == 0) {
    // Each channel here has a store of its own, so the second could not
    // open a temporary file the first made: the file is written in place.
    tr.WriteInPlace = true;
    channels[1]->files[kSpread] = "";
    LocalScratch::write(local + "/big", data);
    LocalScratch::write(local + "/next", "untouched");
  } else {
    for (ScriptedServer* c : channels) c->files[kSpread] = data;
    server->files["/out/next"] = "untouched";
  }
  const core::Status st =
      f.direction == 0 ? core::send(tr, *client, h.ctx) : core::receive(tr, *client, h.ctx);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(h.messages, Strings{f.logged});
  ASSERT_EQ(opened, 1u);
  if (f.direction == 0) {
    EXPECT_TRUE(LocalScratch::read(local + "/big") == data);
    // "next" may have been started behind the file in flight; never sent.
    EXPECT_EQ(LocalScratch::read(local + "/next"), "untouched");
  } else {
    EXPECT_TRUE(server->files.at(kSpread) == data);
    EXPECT_TRUE(pathsOf(sftp::SSH_FXP_REMOVE).empty());
    EXPECT_TRUE(LocalScratch::names(local).empty());  // no copy, no temporary file
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpreadFaults,
    ::testing::Values(
        SpreadFault{"UploadWriteRefused", 0,
                    secondWith(core::kStripeBytes, UINT64_MAX, SIZE_MAX, sftp::SSH_FX_OK),
                    "Error while sending: write '/out/big': the server reported a failure"},
        SpreadFault{"UploadChannelCloses", 0,
                    secondWith(UINT64_MAX, UINT64_MAX, 6, sftp::SSH_FX_OK),
                    "Error while sending: write '/out/big': connection lost (scripted close)"},
        SpreadFault{"UploadFsyncFails", 0,
                    secondWith(UINT64_MAX, UINT64_MAX, SIZE_MAX, sftp::SSH_FX_FAILURE),
                    "Error while sending: fsync '/out/big': the server reported a failure"},
        SpreadFault{"DownloadReadRefused", 1,
                    secondWith(UINT64_MAX, 3 * core::kStripeBytes, SIZE_MAX, sftp::SSH_FX_OK),
                    "Error while receiving: read '/out/big': the server reported a failure"},
        SpreadFault{"DownloadChannelCloses", 1,
                    secondWith(UINT64_MAX, UINT64_MAX, 6, sftp::SSH_FX_OK),
                    "Error while receiving: read '/out/big': connection lost (scripted close)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
