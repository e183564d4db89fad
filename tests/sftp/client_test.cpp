// SPDX-License-Identifier: MIT
// The SFTP client and its pipelines against a scripted server: replies out
// of order, short reads, an error in the middle of a pipeline, a channel that
// closes mid-pipeline, a server's limits and a missing extension.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "sftp/client.h"
#include "sftp/pipeline.h"
#include "sftp/protocol.h"
#include "sftp/scripted_server.h"

namespace {

using qbx::test::ScriptedServer;
using qbx::test::ServerScript;

// Runs the client against a server living in the same process. Tests describe the server's
// behaviour in a ServerScript, connectTo gives the server to the client as its transport and
// starts it, and the results are then compared with the requests the server recorded. readAll and
// writeAll take a file through open, pipeline and close, while the tests for held requests post
// each step by hand and collect the answers by id. The random content has a fixed seed, so
// failures repeat and misplaced blocks show.
std::string randomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A started client over a scripted server; `server` stays valid while
// `client` lives.
struct Connected {
  ScriptedServer* server;
  std::unique_ptr<sftp::Client> client;
};

Connected connectTo(ServerScript script, std::map<std::string, std::string> files = {}) {
  auto t = std::make_unique<ScriptedServer>(std::move(script));
  // Taken before the move below, which leaves `t` empty.
  ScriptedServer* server = t.get();
  server->files = std::move(files);
  // The three seconds are the idle limit, and SilentServerFailsAfterTheIdleLimit expects that
  // number in its message.
  auto client = std::make_unique<sftp::Client>(std::move(t), std::chrono::seconds(3));
  const sftp::Status st = client->start();
  EXPECT_TRUE(st.isOk()) << st.reason();
  return {server, std::move(client)};
}

ServerScript withLimits(std::uint64_t read, std::uint64_t write) {
  ServerScript s;
  s.extensions.emplace_back("limits@openssh.com", "1");
  // Stays at 256 KiB whatever lengths are asked for, which gives writes a second bound.
  s.maxPacket = 256 * 1024;
  s.maxRead = read;
  s.maxWrite = write;
  return s;
}

// Gives back the bytes read so far even when `st` holds an error, so a test can see how far the
// file came. `step` is the buffer size of one read call.
std::string readAll(sftp::Client& client, const std::string& path, std::size_t bytesInFlight,
                    std::size_t step, sftp::Status& st) {
  std::string handle;
  st = client.open(path, sftp::SSH_FXF_READ, handle);
  if (!st.isOk()) return {};
  std::string out;
  {
    // The inner scope destroys the reader before the handle it works on is closed.
    sftp::ReadPipeline reader(client, handle, bytesInFlight);
    std::string buf(step, '\0');
    for (;;) {
      std::size_t got = 0;
      st = reader.read(buf.data(), buf.size(), got);
      // Zero bytes with an OK status mean the end of the file; an error leaves the loop with `st`
      // set.
      if (!st.isOk() || got == 0) break;
      out.append(buf.data(), got);
    }
  }
  const sftp::Status closed = client.close(handle);
  // The first error wins: the result of the close counts only if reading went well. The close
  // itself is sent in both cases, so the server does not keep the handle.
  if (st.isOk()) st = closed;
  return out;
}

sftp::Status writeAll(sftp::Client& client, const std::string& path, const std::string& data,
                      std::size_t bytesInFlight, std::size_t step) {
  std::string handle;
  sftp::Status st =
      client.open(path, sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_TRUNC, handle);
  if (!st.isOk()) return st;
  {
    sftp::WritePipeline writer(client, handle, bytesInFlight);
    // The last step is cut to what is left, and a failed write ends the loop.
    for (std::size_t off = 0; off < data.size() && st.isOk(); off += step)
      st = writer.write(data.data() + off, std::min(step, data.size() - off));
    // A write can return before the server has answered it, so the flush is needed to learn of
    // failures still on their way.
    if (st.isOk()) st = writer.flush();
  }
  const sftp::Status closed = client.close(handle);
  return st.isOk() ? closed : st;
}

// --- Start-up -----------------------------------------------------------------

TEST(SftpClient, ObeysTheServersLimits) {
  // The two limits differ so that a client mixing them up would fail.
  Connected c = connectTo(withLimits(10000, 7000));
  EXPECT_EQ(c.client->readLength(), 10000u);
  EXPECT_EQ(c.client->writeLength(), 7000u);
  EXPECT_TRUE(c.client->hasExtension(sftp::EXT_FSYNC));

  const std::string data = randomBytes(100000);
  // Each full call passes 65536 bytes, more than either limit, so it has to be split into several
  // requests.
  ASSERT_TRUE(writeAll(*c.client, "/f", data, 1 << 20, 65536).isOk());
  for (const auto& q : c.server->requestsOf(sftp::SSH_FXP_WRITE)) EXPECT_LE(q.length, 7000u);
  sftp::Status st;
  EXPECT_EQ(readAll(*c.client, "/f", 1 << 20, 65536, st), data);
  ASSERT_TRUE(st.isOk()) << st.reason();
  for (const auto& q : c.server->requestsOf(sftp::SSH_FXP_READ)) EXPECT_LE(q.length, 10000u);
}

TEST(SftpClient, WithoutLimitsUsesRequestsEveryServerTakes) {
  Connected c = connectTo(ServerScript{});
  EXPECT_EQ(c.client->readLength(), sftp::kDefaultRequestLength);
  EXPECT_EQ(c.client->writeLength(), sftp::kDefaultRequestLength);
  // Limits are asked for with an extended request, so an empty list shows that the client does not
  // ask a server that never offered them.
  EXPECT_TRUE(c.server->requestsOf(sftp::SSH_FXP_EXTENDED).empty());
}

TEST(SftpClient, LargeLimitsAreCappedAndThePacketLimitBoundsWrites) {
  // 1 << 30 is 1 GiB, far above what the client asks for in one request by itself.
  ServerScript s = withLimits(1 << 30, 1 << 30);
  Connected c = connectTo(s);
  EXPECT_EQ(c.client->readLength(), sftp::kMaxRequestLength);
  // A write request must fit the server's packet with its header.
  EXPECT_LT(c.client->writeLength(), 256u * 1024);
}

// --- Pipelines ----------------------------------------------------------------

TEST(SftpClient, KeepsManyRequestsInFlightWithinTheBound) {
  // The server holds every reply until the client waits, so the client has
  // as many requests out as its bound lets it: 64 of 32 KiB.
  ServerScript s = withLimits(32768, 32768);
  // More than the test ever has out: 3 MiB make 96 requests of 32 KiB, so the batch does not fill
  // up and release replies early.
  s.reverseBatch = 1000;
  Connected c = connectTo(s);
  const std::string data = randomBytes(3 << 20);
  ASSERT_TRUE(writeAll(*c.client, "/w", data, 64 * 32768, 1 << 20).isOk());
  // Equal, not merely at most: fewer would mean that the pipeline waits too soon, more that it
  // breaks its bound. The 96 requests of the file are enough to reach 64.
  EXPECT_EQ(c.server->maxOutstanding, 64u);
  // Reset so that the read is measured by itself and not by the peak of the write.
  c.server->maxOutstanding = 0;
  sftp::Status st;
  EXPECT_EQ(readAll(*c.client, "/w", 64 * 32768, 1 << 20, st), data);
  EXPECT_EQ(c.server->maxOutstanding, 64u);
}

struct OrderCase {
  const char* name;
  // Replies are held back in groups of this size and sent last first; 1 keeps them in order.
  std::size_t reverseBatch;
  // The most bytes the server puts into one reply; SIZE_MAX leaves replies whole.
  std::size_t shortRead;
  std::size_t step;  // bytes per read call
};

class ReadOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReadOrder, BytesComeInFileOrder) {
  ServerScript s = withLimits(32768, 32768);
  s.reverseBatch = GetParam().reverseBatch;
  s.shortRead = GetParam().shortRead;
  // No multiple of the request length: 30 full requests of 32768 bytes leave 16963 for the last
  // one.
  const std::string data = randomBytes(1000003);
  Connected c = connectTo(s, {{"/r", data}});
  sftp::Status st;
  const std::string back = readAll(*c.client, "/r", 16 * 32768, GetParam().step, st);
  ASSERT_TRUE(st.isOk()) << st.reason();
  EXPECT_EQ(back.size(), data.size());
  // Compared as a bool so that a failure does not print a megabyte of binary data; the size above
  // gives a readable hint first.
  EXPECT_TRUE(back == data);
}

// ShortAndReversed has replies of up to 12345 bytes and a buffer of 4096, so one reply is spread
// over several calls. SmallCalls needs 328 calls to use up one full reply. The lambda puts the
// case names into the test names in place of an index.
INSTANTIATE_TEST_SUITE_P(Cases, ReadOrder,
                         ::testing::Values(OrderCase{"InOrder", 1, SIZE_MAX, 1 << 20},
                                           OrderCase{"Reversed", 7, SIZE_MAX, 1 << 20},
                                           OrderCase{"ShortReads", 1, 1000, 1 << 20},
                                           OrderCase{"ShortAndReversed", 5, 12345, 4096},
                                           OrderCase{"SmallCalls", 3, SIZE_MAX, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SftpClient, ShortReadAsksForTheRestAtOnce) {
  ServerScript s = withLimits(32768, 32768);
  s.shortRead = 10000;
  const std::string data = randomBytes(32768);
  Connected c = connectTo(s, {{"/s", data}});
  sftp::Status st;
  EXPECT_EQ(readAll(*c.client, "/s", 32768, 65536, st), data);
  ASSERT_TRUE(st.isOk());
  // 0..10000, then the rest of the first request, and so on.
  const auto reads = c.server->requestsOf(sftp::SSH_FXP_READ);
  // An assertion, as the lines below index the first two entries.
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].offset, 0u);
  EXPECT_EQ(reads[1].offset, 10000u);
  // 22768 bytes, which ends exactly where the first request would have ended. Asking for a full
  // length again would overlap whatever follows it.
  EXPECT_EQ(reads[1].length, 32768u - 10000);
}

TEST(SftpClient, KnownSizeStopsReadAhead) {
  const std::string data = randomBytes(5000);
  Connected c = connectTo(withLimits(32768, 32768), {{"/k", data}});
  std::string handle;
  ASSERT_TRUE(c.client->open("/k", sftp::SSH_FXF_READ, handle).isOk());
  sftp::ReadPipeline reader(*c.client, handle, 1 << 20);
  // Set before the first read, which is what sends requests. The window of 1 MiB has room for 32
  // requests of 32 KiB, and all but the first would lie past the end of this file.
  reader.setKnownSize(data.size());
  std::string buf(1 << 20, '\0');
  std::size_t got = 0;
  ASSERT_TRUE(reader.read(buf.data(), buf.size(), got).isOk());
  EXPECT_EQ(got, data.size());
  // The end comes as a call of its own, with an OK status and no bytes.
  ASSERT_TRUE(reader.read(buf.data(), buf.size(), got).isOk());
  EXPECT_EQ(got, 0u);
  // One request reaches past the size, sent with the one before it: it
  // shows the end, which a size alone never does.
  const auto reads = c.server->requestsOf(sftp::SSH_FXP_READ);
  ASSERT_EQ(reads.size(), 2u);
  // Cut from 32768 to the known size.
  EXPECT_EQ(reads[0].length, 5000u);
  EXPECT_EQ(reads[1].offset, 5000u);
}

TEST(SftpClient, ASizeShortOfTheContentDoesNotEndTheRead) {
  const std::string data = randomBytes(100000);
  Connected c = connectTo(withLimits(32768, 32768), {{"/proc-like", data}});
  std::string handle;
  ASSERT_TRUE(c.client->open("/proc-like", sftp::SSH_FXF_READ, handle).isOk());
  // Files under /proc commonly report a size of 0 though they have content, and 125 stands for a
  // size that is merely too small. Neither may be taken for the end.
  for (const std::uint64_t said : {std::uint64_t{0}, std::uint64_t{125}}) {
    // A new reader can start over on the same handle, because SFTP reads carry their own offset
    // and the handle keeps no position.
    sftp::ReadPipeline reader(*c.client, handle, 1 << 20);
    reader.setKnownSize(said);
    std::string back, buf(65536, '\0');
    for (;;) {
      std::size_t got = 0;
      ASSERT_TRUE(reader.read(buf.data(), buf.size(), got).isOk()) << said;
      if (got == 0) break;
      back.append(buf.data(), got);
    }
    EXPECT_TRUE(back == data) << said;
  }
}

TEST(SftpClient, ErrorInTheMiddleOfAWritePipelineFailsTheFile) {
  ServerScript s = withLimits(32768, 32768);
  s.reverseBatch = 4;
  // Offset 327680 starts the eleventh of 64 blocks. The window holds 32 of them, so others are out
  // before and after the one that fails.
  s.failWriteAt = 10 * 32768;
  s.failWriteStatus = sftp::SSH_FX_PERMISSION_DENIED;
  Connected c = connectTo(s);
  const sftp::Status st = writeAll(*c.client, "/e", randomBytes(2 << 20), 1 << 20, 1 << 20);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_PERMISSION_DENIED);
  EXPECT_EQ(st.reason(), "permission denied");
  // The connection stays usable: the error was the file's, not the session's.
  sftp::Attributes a;
  EXPECT_TRUE(c.client->stat("/e", a).isOk());
}

TEST(SftpClient, ErrorInTheMiddleOfAReadPipelineEndsTheFileThere) {
  // Later requests are answered (out of order, too) with data; none of it
  // may come out after the failed one.
  ServerScript s = withLimits(32768, 32768);
  s.reverseBatch = 5;
  // The fourth block fails, at offset 98304. With batches sent last first, data of a later block
  // may arrive before the failure does.
  s.failReadAt = 3 * 32768;
  s.failReadStatus = sftp::SSH_FX_FAILURE;
  const std::string data = randomBytes(1 << 20);
  Connected c = connectTo(s, {{"/x", data}});
  sftp::Status st;
  const std::string back = readAll(*c.client, "/x", 1 << 20, 1000, st);
  EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_FAILURE);
  // readAll drops whatever comes along with an error, and 98304 is no multiple of its 1000-byte
  // calls. The last 304 bytes must therefore come out of a call that succeeds, and the error only
  // after them.
  EXPECT_EQ(back, data.substr(0, 3 * 32768));
  // The file's other requests were dropped, and the session goes on.
  EXPECT_EQ(c.client->inFlight(), 0u);
  sftp::Attributes a;
  EXPECT_TRUE(c.client->stat("/x", a).isOk());
}

TEST(SftpClient, ChannelClosingMidPipelineFailsEveryRequestAndLaterOnes) {
  ServerScript s = withLimits(32768, 32768);
  s.reverseBatch = 8;
  // Well inside the file, whose 4 MiB make 128 writes.
  s.closeAfter = 20;
  Connected c = connectTo(s);
  const sftp::Status st = writeAll(*c.client, "/c", randomBytes(4 << 20), 1 << 20, 1 << 20);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_CONNECTION_LOST);
  EXPECT_EQ(st.reason(), "connection lost (scripted close)");
  // An id still pending after the loss would belong to a request that nobody will answer.
  EXPECT_EQ(c.client->inFlight(), 0u);
  sftp::Attributes a;
  // A request made after the loss gets the same code, so a caller need not have seen the first
  // failure.
  const sftp::Status later = c.client->stat("/c", a);
  EXPECT_EQ(later.sftpCode(), sftp::SSH_FX_CONNECTION_LOST);
}

// --- Requests held for a handle not known yet ---------------------------------

constexpr std::uint32_t kCreate = sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_TRUNC;

// Opens `paths` one after the other and queues each file's writes, sync and
// close before any answer is looked at; gives the ids, four per file.
std::vector<std::uint32_t> writeWithoutWaiting(sftp::Client& client,
                                               const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> ids;
  for (const std::string& p : paths) {
    const sftp::FileRef f = client.startOpen(p, kCreate);
    // The callers rely on this order: i / 4 is the file, and i % 4 is 0 for the open, 1 for the
    // write, 2 for the sync and 3 for the close.
    ids.push_back(f.openId());
    // The content is the file's own path, so data written through the wrong handle would show.
    ids.push_back(client.postWrite(f, 0, p.data(), p.size()));
    ids.push_back(client.postFsync(f));
    ids.push_back(client.postClose(f));
    // Lets the client take in replies between files, without waiting for any particular id.
    client.poll();
  }
  return ids;
}

// Leaves out the limits query of the start-up, so that only the requests for files are compared.
std::vector<std::uint8_t> typesOf(const ScriptedServer& server) {
  std::vector<std::uint8_t> out;
  for (const auto& q : server.requests)
    if (q.type != sftp::SSH_FXP_EXTENDED || q.extension != sftp::EXT_LIMITS) out.push_back(q.type);
  return out;
}

TEST(SftpClient, OpensGoOutWithoutWaitingAndEachFilesRequestsFollowItsHandle) {
  ServerScript s;
  s.reverseBatch = 3;  // the handles come back late, the last first
  Connected c = connectTo(s);
  const std::vector<std::uint32_t> ids = writeWithoutWaiting(*c.client, {"/a", "/bb", "/ccc"});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Awaited in the order of posting, whatever order the replies come in: an answer is found by
    // its id.
    const sftp::Reply r = c.client->await(ids[i]);
    // An open that succeeds is answered with a handle, the other three steps with a status.
    if (i % 4 == 0) {
      EXPECT_EQ(r.type, sftp::SSH_FXP_HANDLE) << i;
    } else {
      EXPECT_TRUE(sftp::Client::statusOf(r).isOk())
          << i << ": " << sftp::Client::statusOf(r).reason();
    }
  }
  using T = std::vector<std::uint8_t>;
  const std::uint8_t kOpen = sftp::SSH_FXP_OPEN, kWrite = sftp::SSH_FXP_WRITE,
                     kExt = sftp::SSH_FXP_EXTENDED, kClose = sftp::SSH_FXP_CLOSE;
  // All three opens before any write; then each file's steps in its own order.
  EXPECT_EQ(typesOf(*c.server), (T{kOpen, kOpen, kOpen, kWrite, kExt, kClose, kWrite, kExt, kClose,
                                   kWrite, kExt, kClose}));
  EXPECT_EQ(c.server->files.at("/a"), "/a");
  EXPECT_EQ(c.server->files.at("/bb"), "/bb");
  EXPECT_EQ(c.server->files.at("/ccc"), "/ccc");
  // An empty path on anything but an open would mean a request sent with a handle that names no
  // file.
  for (const auto& q : c.server->requests) EXPECT_FALSE(q.type != kOpen && q.path.empty());
  EXPECT_EQ(c.server->openHandles, 0u);
  // Nothing is left waiting, neither for a handle nor for an answer.
  EXPECT_EQ(c.client->held(), 0u);
  EXPECT_EQ(c.client->inFlight(), 0u);
}

TEST(SftpClient, RefusedOpenAnswersItsHeldRequestsAndSendsNone) {
  ServerScript s;
  s.reverseBatch = 3;
  s.openStatus = sftp::SSH_FX_PERMISSION_DENIED;
  // Limits the refusal to one of the three opens, so the files around it show that they are not
  // affected.
  s.failIn = "/bb";
  Connected c = connectTo(s);
  const std::vector<std::uint32_t> ids = writeWithoutWaiting(*c.client, {"/a", "/bb", "/ccc"});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // For ids 0 and 8 the reply is a handle and no status, so the checks below pass over them.
    const sftp::Status st = sftp::Client::statusOf(c.client->await(ids[i]));
    // Ids 4 to 7 belong to "/bb". Its write, sync and close never left the client, yet each is
    // answered with the status of the open, so whoever awaits them sees the real reason.
    if (i / 4 == 1) {
      EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_PERMISSION_DENIED) << i;
      EXPECT_EQ(st.reason(), "permission denied") << i;
    } else if (i % 4 != 0) {
      EXPECT_TRUE(st.isOk()) << i << ": " << st.reason();
    }
  }
  // Nothing named the refused file, and the others were written whole.
  EXPECT_EQ(c.server->requestsOf(sftp::SSH_FXP_WRITE).size(), 2u);
  for (const auto& q : c.server->requests)
    EXPECT_FALSE(q.type != sftp::SSH_FXP_OPEN && q.path.empty());
  EXPECT_EQ(c.server->files.count("/bb"), 0u);
  EXPECT_EQ(c.server->files.at("/ccc"), "/ccc");
  EXPECT_EQ(c.client->held(), 0u);
  EXPECT_EQ(c.client->inFlight(), 0u);
}

TEST(SftpClient, ForgottenOpenStillClosesItsHandle) {
  // A file given up before its handle came: the close waits for the handle
  // and goes out, so the server lets go.
  ServerScript s;
  s.reverseBatch = 2;
  Connected c = connectTo(s);
  const sftp::FileRef f = c.client->startOpen("/f", kCreate);
  // Forgetting gives up the answer, not the request: the write and the close still wait for the
  // handle. The open's own id is forgotten last, when nothing more is posted for the file.
  c.client->forget(c.client->postWrite(f, 0, "x", 1));
  c.client->forget(c.client->postClose(f));
  c.client->forget(f.openId());
  sftp::Attributes a;
  (void)c.client->stat("/f", a);  // the handle comes back with this answer
  // Ten rounds at most, so a close that is never answered fails the checks below and does not hang
  // the test.
  for (int i = 0; i < 10 && c.client->inFlight() > 0; ++i) c.client->poll();
  EXPECT_EQ(c.server->requestsOf(sftp::SSH_FXP_CLOSE).size(), 1u);
  EXPECT_EQ(c.server->openHandles, 0u);
  EXPECT_EQ(c.client->inFlight(), 0u);
}

TEST(SftpClient, ChannelClosingWithManyOpensOutstandingAnswersEveryHeldRequest) {
  ServerScript s;
  s.reverseBatch = 64;  // no handle comes back before the end
  // Fewer than the eight opens, so the channel goes down in the middle of them. All 32 ids must
  // still get an answer, or await would have nothing to return for them.
  s.closeAfter = 5;
  Connected c = connectTo(s);
  const std::vector<std::uint32_t> ids =
      writeWithoutWaiting(*c.client, {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"});
  for (std::uint32_t id : ids) {
    const sftp::Status st = sftp::Client::statusOf(c.client->await(id));
    EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_CONNECTION_LOST) << id;
  }
  // No handle ever came, so no write may have gone out.
  EXPECT_EQ(c.server->requestsOf(sftp::SSH_FXP_WRITE).size(), 0u);
  EXPECT_EQ(c.client->held(), 0u);
  EXPECT_EQ(c.client->inFlight(), 0u);
}

TEST(SftpClient, SilentServerFailsAfterTheIdleLimit) {
  ServerScript s;
  // The silence starts after the start-up, which connectTo still expects to succeed, so the stat
  // below is the first request without an answer.
  s.silentAfter = 0;
  Connected c = connectTo(s, {{"/q", "x"}});
  sftp::Attributes a;
  const sftp::Status st = c.client->stat("/q", a);
  EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_CONNECTION_LOST);
  EXPECT_EQ(st.reason(), "no progress from the server for 3 seconds");
}

// A stop gives up the wait on a server that sends nothing, and only that:
// a server that answers is not cut off.
TEST(SftpClient, StopGivesUpOnlyOnASilentServer) {
  struct Case {
    const char* name;
    std::size_t silentAfter;
    bool answered;
  };
  for (const Case& k : {Case{"answering", SIZE_MAX, true}, Case{"silent", 0, false}}) {
    ServerScript s;
    s.silentAfter = k.silentAfter;
    Connected c = connectTo(s, {{"/q", "x"}});
    // True from the outset and set after the start-up: the answering case shows that a stop
    // already wanted does not throw away a reply that comes.
    c.client->stopWhen([] { return true; });
    sftp::Attributes a;
    const sftp::Status st = c.client->stat("/q", a);
    EXPECT_EQ(st.isOk(), k.answered) << k.name;
    if (!k.answered) {
      // A code of its own, so that a stop can be told from a lost connection.
      EXPECT_EQ(st.sftpCode(), sftp::STOPPED_BY_CLIENT) << k.name;
    }
  }
}

TEST(SftpClient, SecondReplyToOneRequestEndsTheConnection) {
  // After a reply for an id no longer pending, no later reply can be
  // matched with confidence: everything fails from there.
  ServerScript s;
  // Picks the stat of "/a". Its first reply is good, so that call succeeds, and the spare one is
  // met only while the client waits for "/b".
  s.answerTwice = 0;
  Connected c = connectTo(s, {{"/a", "1"}, {"/b", "2"}});
  sftp::Attributes a;
  EXPECT_TRUE(c.client->stat("/a", a).isOk());
  const sftp::Status st = c.client->stat("/b", a);
  EXPECT_EQ(st.sftpCode(), sftp::SSH_FX_BAD_MESSAGE);
  EXPECT_NE(st.reason().find("never asked"), std::string::npos) << st.reason();
}

TEST(SftpClient, StatusCodesAndUnknownCodesHaveTexts) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  for (const Case& k : {Case{sftp::SSH_FX_EOF, "end of file"},
                        Case{sftp::SSH_FX_NO_SUCH_FILE, "no such file or directory"},
                        Case{sftp::SSH_FX_PERMISSION_DENIED, "permission denied"},
                        Case{sftp::SSH_FX_FAILURE, "the server reported a failure"},
                        Case{sftp::SSH_FX_OP_UNSUPPORTED, "operation not supported by the server"},
                        Case{21, "SFTP status 21 (text)"}}) {
    sftp::Reply r;
    r.type = sftp::SSH_FXP_STATUS;
    r.statusCode = k.code;
    // Given with every code, but it shows up only in the text for 21. Known codes have fixed
    // texts, while an unknown one is told by its number and the server's own words.
    r.statusMessage = "text";
    const sftp::Status st = sftp::Client::statusOf(r);
    EXPECT_EQ(st.sftpCode(), k.code);
    EXPECT_EQ(st.reason(), k.text);
  }
}

}  // namespace
