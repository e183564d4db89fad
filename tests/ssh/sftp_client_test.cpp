// SPDX-License-Identifier: MIT
// The libssh2 SFTP client against the private sshd: what only a real server
// shows (pipelined reads and writes, status texts, time limits).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "run/stop_queue.h"
#include "ssh/session.h"
#include "support/test_sshd.h"
#include "transfer/pass_context.h"
#include "transfer/upload.h"

namespace {

namespace fs = std::filesystem;

// Gathers the log text in one string, which the tests print when an assertion fails and which the
// fsync test searches for a message. The other two notifications are ignored.
class NullObserver : public core::RunObserver {
 public:
  void appendLog(const std::string& line) override { lines += line; }
  void clearLog() override {}
  void setRunning(bool) override {}
  std::string lines;
};

// The seed is fixed, so a given length yields the same bytes on every run and a failure can be
// repeated. Each byte is the low eight bits of one generator value.
std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string readLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server object serves the whole suite, while each test gets its own session, log, local
// directory and remote directory.
class SftpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    QBX_START_SSHD(*server_);
    // The process id keeps test programs running at the same time apart. Tests within one process
    // reuse the path, which works because TearDown removes it each time.
    dir_ = fs::temp_directory_path() / ("qbx-sftp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    opts_.knownHostsPath = (dir_ / "known_hosts").string();
    remote_ =
        server_->makeRemoteDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Members are destroyed in reverse order of declaration, so the session goes before the log
    // and the log before the observer. Keep that order when adding members.
    log_ = std::make_unique<core::ActivityLog>(observer_);
    ASSERT_TRUE(core::connect(server_->transfer("", 0), opts_, *log_, session_).isOk())
        << observer_.lines;
  }
  void TearDown() override {
    // The session ends first, while the directory holding its known_hosts file still exists.
    session_.reset();
    fs::remove_all(dir_);
  }

  // Valid only once SetUp has connected: it dereferences session_ without a check.
  core::SftpClient& sftp() { return session_->sftp(); }

  static std::unique_ptr<qbx::test::TestSshd> server_;
  fs::path dir_;
  std::string remote_;
  core::ConnectOptions opts_;
  NullObserver observer_;
  std::unique_ptr<core::ActivityLog> log_;
  std::unique_ptr<core::Session> session_;
};

std::unique_ptr<qbx::test::TestSshd> SftpClientTest::server_;

TEST_F(SftpClientTest, WritesAndReadsBackWithAnyCallSize) {
  const std::string data = randomBytes(5 * 1024 * 1024 + 12345);
  // The 5,255,225 bytes divide evenly by none of the steps, so each size ends on a short write:
  // 5256 calls at 1000 (the last of 225 bytes), 161 at 32768, and 2 at 3 MiB (the last of
  // 2,109,497).
  for (std::size_t step : {std::size_t{1000}, std::size_t{32768}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(step);
    const std::string path = remote_ + "/f" + std::to_string(step);
    std::unique_ptr<core::SftpFile> f;
    ASSERT_TRUE(sftp().create(path, f).isOk());
    for (std::size_t off = 0; off < data.size(); off += step) {
      ASSERT_TRUE(f->write(data.data() + off, std::min(step, data.size() - off)).isOk());
    }
    if (sftp().supportsFsync()) {
      EXPECT_TRUE(f->fsync().isOk());
    }
    // Asked while the file is still open: the size must already count every byte passed to write.
    core::RemoteAttributes attrs;
    ASSERT_TRUE(f->fstat(attrs).isOk());
    EXPECT_EQ(attrs.size, data.size());
    ASSERT_TRUE(f->close().isOk());
    // Reads the server's file straight from the local disk, so a fault in the client's own read
    // cannot hide one in its write. Comparing to a bool keeps gtest from printing megabytes of
    // binary on a mismatch.
    ASSERT_EQ(readLocal(path) == data, true);

    ASSERT_TRUE(sftp().open(path, f).isOk());
    std::string back;
    std::vector<char> buf(step);
    for (;;) {
      std::size_t got = 0;
      ASSERT_TRUE(f->read(buf.data(), buf.size(), got).isOk());
      // A successful read of zero bytes marks the end of the file. A read may also return less
      // than asked, so only the first got bytes are appended.
      if (got == 0) break;
      back.append(buf.data(), got);
    }
    EXPECT_TRUE(f->close().isOk());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  }
}

TEST_F(SftpClientTest, CallerMayReuseItsBufferOnceWriteReturns) {
  // Writes return with bytes still unacknowledged by the server; the caller
  // fills the same buffer again at once, as the upload does.
  const std::string data = randomBytes(9 * 1024 * 1024 + 777);
  const std::string path = remote_ + "/reused";
  std::unique_ptr<core::SftpFile> f;
  ASSERT_TRUE(sftp().create(path, f).isOk());
  std::vector<char> buf(4 << 20);
  // Three rounds: two full 4 MiB buffers, then 1,049,353 bytes.
  for (std::size_t off = 0; off < data.size(); off += buf.size()) {
    const std::size_t n = std::min(buf.size(), data.size() - off);
    std::memcpy(buf.data(), data.data() + off, n);
    ASSERT_TRUE(f->write(buf.data(), n).isOk());
    // Wipes the buffer at once. Had the client kept a pointer to it instead of the bytes, zeros
    // would reach the file and the final comparison would fail.
    std::fill(buf.begin(), buf.end(), '\0');
  }
  ASSERT_TRUE(f->close().isOk());
  EXPECT_TRUE(readLocal(path) == data);
}

TEST_F(SftpClientTest, ReadAfterFstatAsksNoFurtherThanTheKnownSize) {
  // libssh2 keeps several times the asked bytes in flight, so a small file
  // read in a whole chunk costs a batch of requests past its end. Once fstat
  // gave the size, a read asks no further: bytes added after the fstat do
  // not come with the first read, yet later reads still get them.
  const std::string path = remote_ + "/grows";
  const std::string first = randomBytes(4096);
  const std::string added(8192, 'x');
  std::ofstream(path, std::ios::binary) << first;
  std::unique_ptr<core::SftpFile> f;
  ASSERT_TRUE(sftp().open(path, f).isOk());
  core::RemoteAttributes attrs;
  ASSERT_TRUE(f->fstat(attrs).isOk());
  ASSERT_EQ(attrs.size, first.size());
  // Grows the file from 4096 to 12288 bytes behind the open handle, whose known size stays 4096.
  std::ofstream(path, std::ios::binary | std::ios::app) << added;

  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  ASSERT_TRUE(f->read(buf.data(), buf.size(), got).isOk());
  // 65536 bytes were asked for and 12288 exist, yet the read stops at the 4096 that fstat
  // reported.
  EXPECT_EQ(got, first.size());
  std::string back(buf.data(), got);
  for (;;) {
    ASSERT_TRUE(f->read(buf.data(), buf.size(), got).isOk());
    if (got == 0) break;
    back.append(buf.data(), got);
  }
  EXPECT_TRUE(back == first + added);
  EXPECT_TRUE(f->close().isOk());
}

TEST_F(SftpClientTest, CreateTruncatesAndEmptyFileReadsAsEnd) {
  const std::string path = remote_ + "/t";
  std::ofstream(path) << "old content";
  // The test process created the file, so ownership is handed over before the session opens it for
  // writing.
  server_->chownToUser(path);
  std::unique_ptr<core::SftpFile> f;
  ASSERT_TRUE(sftp().create(path, f).isOk());
  ASSERT_TRUE(f->close().isOk());
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(sftp().open(path, f).isOk());
  char c;
  // Starts at a nonzero value so that the zero expected below must come from read itself.
  std::size_t got = 1;
  ASSERT_TRUE(f->read(&c, 1, got).isOk());
  EXPECT_EQ(got, 0u);
}

TEST_F(SftpClientTest, StatRemoveAndTheirErrors) {
  const std::string path = remote_ + "/r";
  std::ofstream(path) << "12345";
  core::RemoteAttributes a;
  ASSERT_TRUE(sftp().stat(path, a).isOk());
  EXPECT_EQ(a.size, 5u);
  EXPECT_FALSE(a.isDir);
  // Reuses the same struct, so stat has to overwrite isDir, left false by the call before.
  ASSERT_TRUE(sftp().stat(remote_, a).isOk());
  EXPECT_TRUE(a.isDir);
  ASSERT_TRUE(sftp().remove(path).isOk());
  EXPECT_FALSE(fs::exists(path));

  core::Status st = sftp().remove(path);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.message(), "remove '" + path + "': no such file or directory");
  std::unique_ptr<core::SftpFile> f;
  st = sftp().open(path, f);
  EXPECT_EQ(st.message(), "open '" + path + "': no such file or directory");
  EXPECT_EQ(f, nullptr);
  // /proc takes no new files, even from root, so this fails whichever user the session logs in as.
  // Only the quoted path is checked, not the reason given.
  st = sftp().create("/proc/qbx-not-allowed", f);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("'/proc/qbx-not-allowed'"), std::string::npos);
}

TEST_F(SftpClientTest, ClosedFileRefusesFurtherCalls) {
  std::unique_ptr<core::SftpFile> f;
  ASSERT_TRUE(sftp().create(remote_ + "/c", f).isOk());
  ASSERT_TRUE(f->close().isOk());
  // The object outlives its close, and later calls must report an error through their status, a
  // second close included.
  EXPECT_FALSE(f->write("x", 1).isOk());
  EXPECT_FALSE(f->close().isOk());
}

TEST_F(SftpClientTest, ServerRefusingFsyncStillTakesUploads) {
  // OpenSSH's "-P fsync" still names fsync@openssh.com and answers it
  // "permission denied": the files move on the answered close alone.
  qbx::test::TestSshd nofsync(qbx::test::SshdVariant::NoFsync);
  QBX_START_SSHD(nofsync);
  const fs::path local = dir_ / "up";
  fs::create_directories(local);
  std::ofstream(local / "a", std::ios::binary) << randomBytes(3 << 20);
  std::ofstream(local / "b", std::ios::binary) << "b";
  // Kept before the send, which removes the local files once they are moved; the last check
  // expects an empty directory.
  const std::string a = readLocal((local / "a").string());
  std::unique_ptr<core::Session> s;
  ASSERT_TRUE(core::connect(nofsync.transfer(local.string(), 0), opts_, *log_, s).isOk())
      << observer_.lines;
  core::StopQueue stop;
  // The files were written just now: no settle time, the test is the sync's.
  core::PassContext ctx{*log_, stop, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}};
  ASSERT_TRUE(core::send(nofsync.transfer(local.string(), 0), s->sftp(), ctx).isOk())
      << observer_.lines;
  EXPECT_FALSE(s->sftp().supportsFsync());
  // Said once for the connection, before the first file counts as moved
  // (some OpenSSH versions leave the refused extension out of their list).
  const std::string said = " flush to disk; a copy there may be lost if the server crashes";
  const std::size_t at = observer_.lines.find(said);
  // Must hold before the next search: npos + 1 wraps to 0, which would search from the start
  // again.
  ASSERT_NE(at, std::string::npos) << observer_.lines;
  // Two files were sent, so a second match would mean the notice is repeated per file.
  EXPECT_EQ(observer_.lines.find(said, at + 1), std::string::npos) << observer_.lines;
  EXPECT_LT(at, observer_.lines.find("test send 'a'")) << observer_.lines;
  EXPECT_TRUE(readLocal(nofsync.remoteDir() + "/a") == a);
  EXPECT_EQ(readLocal(nofsync.remoteDir() + "/b"), "b");
  EXPECT_TRUE(fs::is_empty(local));
}

TEST_F(SftpClientTest, SilentServerFailsTheCallWithinTheIdleLimit) {
  // A fresh session with a short limit, then the server is frozen.
  opts_.idleTimeout = std::chrono::seconds(2);
  // The fixture's session connected before the limit was shortened, so a new one is made with the
  // changed options.
  std::unique_ptr<core::Session> s;
  ASSERT_TRUE(core::connect(server_->transfer("", 0), opts_, *log_, s).isOk());
  const std::string path = remote_ + "/slow";
  std::ofstream(path) << randomBytes(8 << 20);
  std::unique_ptr<core::SftpFile> f;
  ASSERT_TRUE(s->sftp().open(path, f).isOk());
  // Frozen only after the open succeeded, so the read is the call that meets the silence.
  server_->pauseConnections(true);
  std::vector<char> buf(8 << 20);
  std::size_t got = 0;
  core::Status st = f->read(buf.data(), buf.size(), got);
  // Resumed before any assertion: a failed ASSERT returns from the test and would leave the shared
  // server frozen for the tests after it.
  server_->pauseConnections(false);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.message(), "read '" + path + "': no progress from the server for 2 seconds");
  // The file goes before the session it was opened through, and the server is answering again by
  // then.
  f.reset();
  s->close();
}

}  // namespace
