// SPDX-License-Identifier: MIT
// The passes on the engine's own SFTP client, against a scripted server for
// what a real one will not do on cue: a source is removed only when every
// request of its copy was answered without error.
#include "core/pipelined_sftp_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/fake_sftp_client.h"
#include "core/upload.h"
#include "sftp/client.h"
#include "sftp/protocol.h"
#include "sftp/scripted_server.h"

namespace {

using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using qbx::test::ScriptedServer;
using qbx::test::ServerScript;
using Strings = std::vector<std::string>;

// Runs whole send and receive passes through the pipelined client and compares what is left on
// both sides. A test fills in a script, connect() builds the chain from scripted server through
// sftp::Client to PipelinedSftpClient, and the pass then works between a local scratch folder and
// the server's in-memory files. Results are read from the pass's messages, the server's files and
// recorded requests, and the local folder. The fault tests use a file big enough to need many
// requests, so that an error falls in the middle of its copy.
std::string randomBytes(std::size_t n, unsigned seed) {
  // With a fixed seed the generator gives the same bytes on every run, so a failure can be
  // repeated.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

ServerScript openSshLike() {
  ServerScript s;
  // Adds to the extensions a script starts with, fsync among them; the test without fsync assigns
  // the whole list instead.
  s.extensions.emplace_back("limits@openssh.com", "1");
  s.maxPacket = 256 * 1024;
  // Reads and writes stay 1 KiB below the packet limit, which leaves room for the fields around
  // the data.
  s.maxRead = 255 * 1024;
  s.maxWrite = 255 * 1024;
  return s;
}

class PipelinedPassTest : public ::testing::Test {
 protected:
  void connect(ServerScript script) {
    auto t = std::make_unique<ScriptedServer>(std::move(script));
    // The pointer is taken before ownership moves into the client chain, so it is valid only while
    // client lives.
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

  std::vector<std::string> fsyncedPaths() const {
    std::vector<std::string> out;
    for (const auto& q : server->requestsOf(sftp::SSH_FXP_EXTENDED))
      if (q.extension == sftp::EXT_FSYNC) out.push_back(q.path);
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
  std::unique_ptr<core::PipelinedSftpClient> client;
  // 6 MiB is 6,291,456 bytes. At 255 KiB (261,120 bytes) a request that is 25 requests, more than
  // the batch sizes and closing points set in the scripts below.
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
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 6 MiB strings on a mismatch.
  EXPECT_TRUE(server->files.at("/out/a") == big);
  EXPECT_EQ(server->files.at("/out/b"), "small");
  // An empty local folder means that both sources were removed after their copies.
  EXPECT_TRUE(LocalScratch::names(local).empty());
  // Each file was synced and closed before its source went.
  EXPECT_EQ(fsyncedPaths(), (Strings{"/out/a", "/out/b"}));
}

// Holds one way for an upload of two files to go wrong in the first. The name becomes the test's
// suffix, so it may hold only letters, digits and underscores.
struct UploadFault {
  const char* name;
  ServerScript script;
  const char* logged;  // the start of the pass's one line
};

ServerScript failingWrite() {
  ServerScript s = openSshLike();
  s.reverseBatch = 6;
  // 7 * 261,120 = 1,827,840, where the eighth full-sized write begins: seven come before it and
  // the rest of the 6 MiB after it.
  s.failWriteAt = 7 * 255 * 1024;
  return s;
}
ServerScript closingChannel() {
  ServerScript s = openSshLike();
  s.reverseBatch = 6;
  // 12 is fewer than the 25 writes the big file needs, so the connection goes while its data is
  // still on the way.
  s.closeAfter = 12;
  return s;
}
ServerScript failingFsync() {
  ServerScript s = openSshLike();
  // All the data is written by then and only the sync fails; the source must stay even so.
  s.fsyncStatus = sftp::SSH_FX_FAILURE;
  return s;
}

class UploadFaults : public PipelinedPassTest, public ::testing::WithParamInterface<UploadFault> {};

// The first error ends the pass: one line is logged, 'a' keeps its full content, and 'b' is
// neither sent nor created on the server.
TEST_P(UploadFaults, KeepTheSourceOfTheFileNotFullyAnswered) {
  connect(GetParam().script);
  LocalScratch::write(local + "/a", big);
  LocalScratch::write(local + "/b", "next");
  const core::Status st = core::send(tr, *client, h.ctx);
  ASSERT_FALSE(st.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0].rfind(GetParam().logged, 0), 0u) << h.messages[0];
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
  // Assigning replaces the list, which drops fsync and keeps only the limits extension.
  s.extensions = {{"limits@openssh.com", "1"}};
  connect(s);
  EXPECT_FALSE(client->supportsFsync());
  LocalScratch::write(local + "/a", "data");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages, Strings{"Job send 'a'"});
  EXPECT_TRUE(fsyncedPaths().empty());
}

TEST_F(PipelinedPassTest, FsyncRefusedByPolicyIsAskedOnceAndTheFilesMove) {
  // OpenSSH's "-P fsync" names the extension and answers "permission
  // denied": no more than a server without it.
  ServerScript s = openSshLike();
  // This status turns fsync off for the rest of the connection, while SSH_FX_FAILURE in
  // failingFsync() ends the pass.
  s.fsyncStatus = sftp::SSH_FX_PERMISSION_DENIED;
  connect(s);
  LocalScratch::write(local + "/a", "1");
  LocalScratch::write(local + "/b", "2");
  ASSERT_TRUE(core::send(tr, *client, h.ctx).isOk());
  EXPECT_EQ(h.messages, (Strings{"Job send 'a'", "Job send 'b'"}));
  // Only 'a' was asked for: its refusal made supportsFsync() false, and 'b' was moved without a
  // request.
  EXPECT_EQ(fsyncedPaths(), Strings{"/out/a"});
  EXPECT_FALSE(client->supportsFsync());
}

TEST_F(PipelinedPassTest, DownloadThroughShortAndReorderedReplies) {
  ServerScript s = openSshLike();
  s.reverseBatch = 7;
  // Less than a full read of 261,120 bytes. After a reply of 100,000 the other 161,120 must be
  // asked for again, or the local file would have holes.
  s.shortRead = 100000;
  connect(s);
  server->files["/out/a"] = big;
  server->files["/out/b"] = "tiny";
  ASSERT_TRUE(core::receive(tr, *client, h.ctx).isOk())
      << (h.messages.empty() ? "" : h.messages[0]);
  EXPECT_TRUE(LocalScratch::read(local + "/a") == big);
  EXPECT_EQ(LocalScratch::read(local + "/b"), "tiny");
  // The remote sources go once their copies are complete, the mirror of the upload test.
  EXPECT_TRUE(server->files.empty());
}

TEST_F(PipelinedPassTest, DownloadCutMidPipelineRemovesNothing) {
  ServerScript s = openSshLike();
  s.reverseBatch = 5;
  // Again fewer than the 25 requests the file needs, so the cut comes before the last byte is
  // read.
  s.closeAfter = 15;
  connect(s);
  server->files["/out/a"] = big;
  const core::Status st = core::receive(tr, *client, h.ctx);
  ASSERT_FALSE(st.isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0],
            "Error while receiving: read '/out/a': connection lost (scripted close)");
  EXPECT_TRUE(server->files.at("/out/a") == big);
  // Stronger than finding the file still there: no remove request was sent at all.
  EXPECT_TRUE(pathsOf(sftp::SSH_FXP_REMOVE).empty());
}

TEST_F(PipelinedPassTest, DownloadReadErrorMidPipelineRemovesNothing) {
  ServerScript s = openSshLike();
  s.reverseBatch = 4;
  // 3 * 261,120 = 783,360, the start of the fourth full-sized read, so there is good data before
  // the error and more to come after it.
  s.failReadAt = 3 * 255 * 1024;
  connect(s);
  server->files["/out/a"] = big;
  ASSERT_FALSE(core::receive(tr, *client, h.ctx).isOk());
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0],
            "Error while receiving: read '/out/a': the server reported a failure");
  EXPECT_TRUE(server->files.at("/out/a") == big);
  EXPECT_TRUE(pathsOf(sftp::SSH_FXP_REMOVE).empty());
}

}  // namespace
