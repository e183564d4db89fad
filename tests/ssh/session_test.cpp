// SPDX-License-Identifier: MIT
#include "ssh/session.h"

#include <gtest/gtest.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/secret_memory.h"
#include "run/recording_observer.h"
#include "setup/password.h"
#include "ssh/hang_up.h"
#include "ssh/known_hosts.h"
#include "support/faulty_agent.h"
#include "support/test_sshd.h"

namespace {

namespace fs = std::filesystem;
using core::ConnectionOutcome;
using qbx::test::AgentFault;
using qbx::test::FaultyAgent;
using Icon = core::ConnectionOutcome::Icon;

using Recorder = RecordingObserver;

// The message part of a log line: after "<date> <time> <offset> <zone> ",
// without the CR LF.
std::string messageOf(const std::string& line) {
  // Each step moves `pos` just past the next space, so four steps skip the four leading fields.
  // For "D T O Z hi\r\n" the positions run 2, 4, 6, 8; the line has 12 characters, so 12 - 8 - 2
  // leaves the two of "hi". The message may hold spaces of its own, as the search stops after the
  // fourth.
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(pos, line.size() - pos - 2);
}

// Counts the process's open sockets by reading the links under /proc/self/fd, where a socket shows
// as "socket:[inode]". Tests take the count before and after a failed connect and compare: a
// higher count means a leaked connection. The descriptor that lists the folder is itself no
// socket, so it does not disturb the count.
int openSockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read, so the error goes into `ec` and the
    // entry is passed over instead of throwing.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A loopback port that nothing listens on (bound, then released).
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick a free one; getsockname() then tells which
  // it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Turns base64 text into bytes, stopping at the first character outside the alphabet, which is how
// the "=" padding ends the input.
std::string decodeBase64(const std::string& text) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // `bits` is the number of collected bits beyond one full byte, hence the start at -8. For
  // "TWFu": T (19) gives -2, so nothing comes out; W (22) makes val 1238 and bits 4, and 1238 >> 4
  // is 77, "M"; bits falls to -4. F then yields "a" with bits 2, and u yields "n" with bits 0.
  int val = 0, bits = -8;
  for (char c : text) {
    auto p = abc.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// "SHA256:..." of the server's current host key.
std::string serverFingerprint(const qbx::test::TestSshd& server) {
  // The host key line starts with the key type and the base64 key, split by a space. The
  // fingerprint is taken over the decoded key bytes, not over the text, so that it matches what
  // the client computes from the key it is sent.
  std::istringstream line(server.hostKeyLine());
  std::string type, base64;
  line >> type >> base64;
  return core::fingerprintSha256(decodeBase64(base64));
}

// Base of the fixtures in these tests. One server is shared by a whole suite, while each test gets
// its own folder and connect options, so a host key recorded by one test is unknown to the next.
// Suites built on a derived fixture run the same static set-up and so get a server of their own.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    QBX_START_SSHD(*server_);
    // The process id keeps parallel runs apart and the test's name keeps tests apart. The name of
    // a parameterised test holds a slash, as in "AnswerDecidesWhatIsRecorded/FirstKeyTrusted", so
    // the path can be two levels deep and needs create_directories().
    dir_ = fs::temp_directory_path() /
           ("qbx-session-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id could hold a known-host file, and a
    // first connection would then not be one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The file is not created here: a test that connects starts with no recorded key, and the
    // default decision accepts and records the first one it meets.
    opts_.knownHostsPath = (dir_ / "known_hosts").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string address(const qbx::test::TestSshd& s) const {
    return s.host() + ":" + std::to_string(s.port());
  }

  // Runs connect() and gives its single log line's message (empty when
  // none), besides the line of a host key recorded first (see
  // FirstConnectionOfARunLogsTheRecordedKey).
  core::Status connectOnce(const core::Transfer& tr, std::unique_ptr<core::Session>& out,
                           std::string& logged) {
    // A recorder and log for this call alone, so that lines of an earlier connect in the same test
    // cannot be counted here.
    Recorder rec;
    core::ActivityLog log(rec);
    core::Status st = core::connect(tr, opts_, log, out);
    std::vector<std::string> lines;
    for (const std::string& line : rec.lines) {
      const std::string message = messageOf(line);
      // The line about a newly recorded key is expected on a first contact and says nothing about
      // success, so it is dropped before the count. It starts with the transfer's name, so the
      // comparison has to use the name of this very transfer.
      if (message.rfind(tr.Name + ": recorded the new host key of [", 0) != 0) {
        lines.push_back(message);
      }
    }
    logged.clear();
    EXPECT_LE(lines.size(), 1u);
    if (!lines.empty()) logged = lines[0];
    // The two checks tie the three results together: success means no line and a session, failure
    // means one line and a null session. They are EXPECTs, so the status still gets back to the
    // caller, which can add its own checks.
    EXPECT_EQ(st.isOk(), lines.empty()) << "one line exactly on failure";
    EXPECT_EQ(st.isOk(), out != nullptr);
    return st;
  }

  static std::unique_ptr<qbx::test::TestSshd> server_;
  fs::path dir_;
  core::ConnectOptions opts_;
};

// The static member needs this one definition outside the class; it stays null until
// SetUpTestSuite() runs.
std::unique_ptr<qbx::test::TestSshd> SessionTest::server_;

TEST_F(SessionTest, ConnectsAndListsTheRemoteFolder) {
  std::string remote = server_->makeRemoteDir("listing");
  std::ofstream(remote + "/a.txt") << "hello";
  fs::create_directory(remote + "/sub");

  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
  std::vector<core::RemoteEntry> entries;
  ASSERT_TRUE(session->sftp().readDir(remote, entries).isOk());
  // Two entries, not four: readDir() must leave out "." and "..", which an SFTP server normally
  // lists as well.
  ASSERT_EQ(entries.size(), 2u);
  // SFTP promises no order for a folder's entries, so they are sorted by name before they are
  // checked by index.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].attrs.size, 5u);
  EXPECT_FALSE(entries[0].attrs.isDir);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].attrs.isDir);
  // The second close() has to be harmless, as the session's destructor still runs after an
  // explicit close.
  session->close();
  session->close();  // idempotent
}

TEST_F(SessionTest, TestSucceedsWithAbsoluteFolderAndWithDot) {
  // The same outcome is wanted for both: the absolute path is looked up as given, while "." stands
  // for the folder the server puts the login in.
  for (const std::string& dir : {server_->remoteDir(), std::string(".")}) {
    ConnectionOutcome o = core::tryConnection(server_->host(), server_->user(), server_->password(),
                                              dir, server_->port(), opts_);
    EXPECT_EQ(o.title, "Connected") << o.text;
    EXPECT_EQ(o.text, "Remote connection successful");
    EXPECT_EQ(o.icon, Icon::Information);
  }
}

TEST_F(SessionTest, TestReportsMissingRemoteFolder) {
  ConnectionOutcome o =
      core::tryConnection(server_->host(), server_->user(), server_->password(),
                          server_->remoteDir() + "/missing", server_->port(), opts_);
  EXPECT_EQ(o.title, "Error");
  EXPECT_EQ(o.icon, Icon::Error);
  // The head is compared as a prefix and the reason after it is only searched for, because the
  // rest of the text comes from the SFTP error.
  const std::string head =
      "Unable to read remote directory. Use absolute path, avoid relative paths.\r\nError: ";
  ASSERT_EQ(o.text.rfind(head, 0), 0u) << o.text;
  EXPECT_NE(o.text.find("no such file"), std::string::npos) << o.text;
}

// One refused login. `wantError` is the start of the status text, not the whole of it, so a case
// does not fix what may follow.
struct AuthCase {
  const char* name;
  std::string password;  // "<right>" stands for the server's password
  const char* wantError;
};

// Checks that a run and the editor's test report the same failure in their own wording: the log
// line begins "Error unable to connect to", the outcome's text "Unable to connect to", and both
// end in the same status text. The passwords must stay out of the log.
TEST_F(SessionTest, RefusedLoginsLogTheConnectLine) {
  const AuthCase cases[] = {
      {"wrong password", "not-the-password", "authentication failed (password)"},
      {"empty password", "", "authentication failed: the server requires authentication"},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    core::Transfer tr = server_->transfer("", 0);
    tr.Password = c.password;
    std::unique_ptr<core::Session> session;
    std::string logged;
    core::Status st = connectOnce(tr, session, logged);
    ASSERT_FALSE(st.isOk());
    const std::string head = "Error unable to connect to [" + address(*server_) + "]: ";
    EXPECT_EQ(logged, head + st.message());
    EXPECT_EQ(st.message().rfind(c.wantError, 0), 0u) << st.message();
    // Searching for an empty string succeeds at position 0, so without this guard the
    // empty-password case would fail on every line.
    if (!c.password.empty()) {
      EXPECT_EQ(logged.find(c.password), std::string::npos);
    }
    // In neither case was the server's real password given to connect(), so finding it would mean
    // that it came into the log by another way.
    EXPECT_EQ(logged.find(server_->password()), std::string::npos);

    // A second, separate login attempt with the same values; comparing with `st` from the first
    // shows that the two entry points agree on the reason.
    ConnectionOutcome o =
        core::tryConnection(tr.Server, tr.LoginName, tr.Password, ".", tr.Port, opts_);
    EXPECT_EQ(o.title, "Error");
    EXPECT_EQ(o.icon, Icon::Error);
    EXPECT_EQ(o.text, "Unable to connect to [" + address(*server_) + "]: " + st.message());
  }
}

TEST_F(SessionTest, UnreachableServerNamesItsAddress) {
  // The port is released before use, so the refusal rests on no other process taking it in the
  // meantime.
  const int port = closedPort();
  // Three ways to be refused: a dead port on the usual address, the live server's port on another
  // loopback address, and a host name. The last shows that the message repeats the name as it was
  // entered and not the address it resolves to.
  struct Target {
    std::string host;
    int port;
  } targets[] = {{"127.0.0.1", port}, {"127.0.0.2", server_->port()}, {"localhost", port}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.host);
    core::Transfer tr = server_->transfer("", 0);
    tr.Server = t.host;
    tr.Port = t.port;
    std::unique_ptr<core::Session> session;
    std::string logged;
    core::Status st = connectOnce(tr, session, logged);
    ASSERT_FALSE(st.isOk());
    const std::string addr = t.host + ":" + std::to_string(t.port);
    EXPECT_EQ(logged, "Error unable to connect to [" + addr + "]: connection refused");
    ConnectionOutcome o =
        core::tryConnection(t.host, tr.LoginName, tr.Password, ".", t.port, opts_);
    EXPECT_EQ(o.text, "Unable to connect to [" + addr + "]: connection refused");
  }
}

TEST_F(SessionTest, SilentServerTimesOut) {
  // A listener that never speaks: the TCP connect succeeds, the SSH
  // handshake gets no answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero again lets the kernel choose, so the test cannot collide with a service on a fixed
  // port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes TCP connections to a listening socket by itself and queues them; no
  // accept() is needed for the client to believe it is connected.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Two seconds keep the test short, and the same number has to come back in the message, which
  // shows that the configured limit is the one applied.
  opts_.connectTimeout = std::chrono::seconds(2);
  // Counted with the listener already open, so an equal count afterwards speaks of the client's
  // socket alone.
  const int before = openSockets();
  ConnectionOutcome o = core::tryConnection("127.0.0.1", "u", "p", ".", ntohs(a.sin_port), opts_);
  EXPECT_EQ(o.title, "Error");
  EXPECT_NE(o.text.find("within 2 seconds"), std::string::npos) << o.text;
  EXPECT_EQ(openSockets(), before);
  ::close(fd);
}

// The server stops reading while a channel's data is on its way: libssh2
// keeps the half-sent packet and will send nothing else before it. Hanging up
// must still free the session and its channels: kept, they would leak for
// the rest of the run with every connection lost that way.
TEST_F(SessionTest, HangingUpOnAFrozenServerFreesTheSession) {
  // This test drives libssh2 directly instead of going through connect(), because it has to stop
  // in the middle of a channel write, so it must initialise the library itself.
  core::initSsh();
  core::TcpSocket sock;
  ASSERT_TRUE(
      core::tcpConnect(server_->host(), server_->port(), std::chrono::seconds(10), sock).isOk());
  // A small send buffer fills long before the channel's window is used up.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(static_cast<int>(sock.get()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
            0);
  LIBSSH2_SESSION* session = libssh2_session_init();
  ASSERT_NE(session, nullptr);
  // In milliseconds. It bounds the blocking calls of the set-up below, so a server that fails to
  // answer ends the test instead of holding it.
  libssh2_session_set_timeout(session, 10000);
  ASSERT_EQ(libssh2_session_handshake(session, static_cast<libssh2_socket_t>(sock.get())), 0);
  const std::string& user = server_->user();
  const std::string& password = server_->password();
  ASSERT_EQ(libssh2_userauth_password_ex(session, user.data(), static_cast<unsigned>(user.size()),
                                         password.data(), static_cast<unsigned>(password.size()),
                                         nullptr),
            0);
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
  ASSERT_NE(channel, nullptr);
  // The subsystem request needs a reply from the server, so it has to be done before the
  // connections are paused.
  ASSERT_EQ(libssh2_channel_subsystem(channel, "sftp"), 0);

  // From here on nothing reads what the client sends. The handshake and login had to be finished
  // first, as they need answers.
  server_->pauseConnections(true);
  // Lets the server run on when the test's scope ends, also when an ASSERT returns early. The
  // server is shared by the suite, so left paused it would stall the tests that follow.
  struct Resume {
    const qbx::test::TestSshd& server;
    ~Resume() { server.pauseConnections(false); }
  } resume{*server_};
  // In blocking mode the write would wait for the frozen server up to the session's timeout;
  // non-blocking, it returns LIBSSH2_ERROR_EAGAIN as soon as the socket takes no more.
  libssh2_session_set_blocking(session, 0);
  const std::string chunk(32 * 1024, 'x');
  ssize_t rc = 0;
  // Each write takes at most 32 KiB, so the loop offers up to 1000 * 32 KiB, about 31 MiB, far
  // more than the buffers hold. The count only keeps the test finite; the normal end is the
  // negative result.
  for (int i = 0; i < 1000 && rc >= 0; ++i) {
    rc = libssh2_channel_write(channel, chunk.data(), chunk.size());
  }
  // Anything else would mean that the state under test was never reached: a result of zero or more
  // says that the writes kept going through, another negative code that the connection broke.
  ASSERT_EQ(rc, LIBSSH2_ERROR_EAGAIN) << "the server's side never filled up";

  // The callback gives hangUp() the channel to free, as the session alone is passed to it. True
  // stands for a session that was freed, and the socket must be closed by then. Neither `session`
  // nor `channel` may be used after this call.
  EXPECT_TRUE(core::hangUp(session, sock, [channel] { libssh2_channel_free(channel); }));
  EXPECT_FALSE(sock.valid());
}

TEST_F(SessionTest, NoSftpSubsystemLogsItsLineAndLeavesNothingOpen) {
  // A server that accepts the login but offers no SFTP, so the failure comes late, when a socket
  // and an SSH session already exist and have to be taken down again.
  qbx::test::TestSshd nosftp(qbx::test::SshdVariant::NoSftp);
  QBX_START_SSHD(nosftp);
  // Taken after the server has started, so that sockets the test server itself may hold count on
  // both sides of the comparison.
  const int before = openSockets();
  std::unique_ptr<core::Session> session;
  std::string logged;
  core::Status st = connectOnce(nosftp.transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(logged, "Error unable to start sftp subsystem: " + st.message());
  EXPECT_EQ(openSockets(), before);

  // The editor's test takes the same path to the failure, and its sockets are checked once more
  // against the same count.
  ConnectionOutcome o = core::tryConnection(nosftp.host(), nosftp.user(), nosftp.password(), ".",
                                            nosftp.port(), opts_);
  EXPECT_EQ(o.title, "Error");
  EXPECT_EQ(o.text, "Unable to start sftp subsystem: " + st.message());
  EXPECT_EQ(openSockets(), before);
}

// The server offers no plain password method, so the client has to answer the prompt with the
// password. The wrong password shows which method was used, since the error names it in brackets.
TEST_F(SessionTest, KeyboardInteractiveOnlyServerTakesThePassword) {
  qbx::test::TestSshd kbd(qbx::test::SshdVariant::KeyboardInteractiveOnly);
  QBX_START_SSHD(kbd);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(kbd.transfer("", 0), session, logged).isOk()) << logged;
  std::vector<core::RemoteEntry> entries;
  EXPECT_TRUE(session->sftp().readDir(kbd.remoteDir(), entries).isOk());
  // Ends the good session first, so that the check for a null session in connectOnce() starts from
  // an empty pointer.
  session.reset();

  core::Transfer wrong = kbd.transfer("", 0);
  wrong.Password = "not-the-password";
  core::Status st = connectOnce(wrong, session, logged);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(logged, "Error unable to connect to [" + address(kbd) +
                        "]: authentication failed (keyboard-interactive)");

  // Only the refusal is checked here, not its wording.
  core::Transfer empty = kbd.transfer("", 0);
  empty.Password = "";
  EXPECT_FALSE(connectOnce(empty, session, logged).isOk());
}

// A run keeps its passwords sealed and logs in with each once per pass: the
// same sealed setup logs in again and again, by either method.
TEST_F(SessionTest, SealedPasswordLogsInAgainAndAgain) {
  qbx::test::TestSshd kbd(qbx::test::SshdVariant::KeyboardInteractiveOnly);
  QBX_START_SSHD(kbd);
  for (qbx::test::TestSshd* server : {server_.get(), &kbd}) {
    core::Transfer tr = server->transfer("", 0);
    // Sealing empties the plain field and fills `sealedPassword`; both are checked, because a
    // password left in plain would let the logins below succeed without the sealed one.
    core::sealPassword(tr);
    ASSERT_TRUE(tr.Password.empty());
    ASSERT_NE(tr.sealedPassword, nullptr);
    // Both passes use the same `tr`. If opening the seal used it up, the first pass would succeed
    // and the second fail.
    for (int pass = 0; pass < 2; ++pass) {
      std::unique_ptr<core::Session> session;
      std::string logged;
      ASSERT_TRUE(connectOnce(tr, session, logged).isOk()) << logged;
      std::vector<core::RemoteEntry> entries;
      EXPECT_TRUE(session->sftp().readDir(server->remoteDir(), entries).isOk());
    }
  }
}

// The server holds an RSA key and no other, so the handshake succeeds only when both sides agree
// on an RSA signature method.
TEST_F(SessionTest, ServerWithOnlyAnRsaHostKeyConnects) {
  // OpenSSH refuses SHA-1 "ssh-rsa" signatures by default; the client must offer
  // "rsa-sha2-256" or "rsa-sha2-512" for an RSA-only server.
  qbx::test::TestSshd rsa(qbx::test::SshdVariant::Standard, "rsa");
  QBX_START_SSHD(rsa);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(rsa.transfer("", 0), session, logged).isOk()) << logged;
  std::vector<core::RemoteEntry> entries;
  EXPECT_TRUE(session->sftp().readDir(rsa.remoteDir(), entries).isOk());
  // Drops the first session; the known-host file stays, so the next connect compares the server's
  // key with the recorded one.
  session.reset();
  // The recorded key is accepted on the next connection.
  EXPECT_TRUE(connectOnce(rsa.transfer("", 0), session, logged).isOk()) << logged;
}

TEST_F(SessionTest, FirstConnectionRecordsTheHostKey) {
  // Makes sure that the file checked below was written by this connection.
  ASSERT_FALSE(fs::exists(opts_.knownHostsPath));
  ConnectionOutcome o = core::tryConnection(server_->host(), server_->user(), server_->password(),
                                            ".", server_->port(), opts_);
  ASSERT_EQ(o.title, "Connected") << o.text;
  std::ifstream in(opts_.knownHostsPath);
  std::string name, type;
  in >> name >> type;
  // A known-host line begins with the host field and the key type. The host field has the
  // "[host]:port" form that OpenSSH uses for ports other than 22.
  EXPECT_EQ(name, "[" + server_->host() + "]:" + std::to_string(server_->port()));
  EXPECT_EQ(type, "ssh-ed25519");
  // The key the test accepted serves the runs.
  std::unique_ptr<core::Session> session;
  // The run uses the same options and therefore the same file as the editor's test, so it finds
  // the key already recorded.
  std::string logged;
  EXPECT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
}

// Asks the shell whether the tool is on the PATH; zero means found.
bool haveSshKeygen() {
  return std::system("command -v ssh-keygen >/dev/null 2>&1") == 0;
}

// The "SHA256:..." field of what `ssh-keygen -lf` says of the server's host
// key; empty when it says nothing.
std::string keygenFingerprint(const qbx::test::TestSshd& server, const fs::path& dir) {
  const fs::path pub = dir / "host_key.pub";
  const fs::path said = dir / "keygen.out";
  // The temporary stream is closed at the end of this statement, so the key is on disk before
  // ssh-keygen reads it.
  std::ofstream(pub) << server.hostKeyLine() << "\n";
  if (std::system(
          ("ssh-keygen -lf '" + pub.string() + "' >'" + said.string() + "' 2>/dev/null").c_str()) !=
      0) {
    return "";
  }
  // ssh-keygen prints the key's size, the fingerprint, the comment and the type, for example "256
  // SHA256:... name (ED25519)", so the second word is the one wanted.
  std::ifstream in(said);
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  return fingerprint;
}

// A run that records the key of a server met for the first time says so,
// with the key's type and the fingerprint OpenSSH shows for it; a later
// connection, which finds the key recorded, says nothing.
TEST_F(SessionTest, FirstConnectionOfARunLogsTheRecordedKey) {
  // A missing tool is a skip on a developer's machine but a failure in CI, where a silent skip
  // would leave the check undone for good.
  if (!haveSshKeygen()) {
    if (qbx::test::inCi()) FAIL() << "ssh-keygen is missing";
    GTEST_SKIP() << "ssh-keygen is missing";
  }
  // The type's name differs between the tool and the protocol: "ecdsa" makes a key that SSH calls
  // "ecdsa-sha2-nistp256". The log line must show the protocol's name.
  const struct {
    const char* keygenType;
    const char* protocolType;
  } cases[] = {{"ed25519", "ssh-ed25519"}, {"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keygenType);
    std::unique_ptr<qbx::test::TestSshd> own;
    qbx::test::TestSshd* server = server_.get();
    // The shared server already has an ed25519 key; the other types need a server of their own.
    // `own` is declared outside the branch so that this server lives through both attempts.
    if (std::string(c.keygenType) != "ed25519") {
      own = std::make_unique<qbx::test::TestSshd>(qbx::test::SshdVariant::Standard, c.keygenType);
      QBX_START_SSHD(*own);
      server = own.get();
    }
    // A new file for each key type, so that attempt 0 is a first contact for every case, the
    // shared server included.
    opts_.knownHostsPath = (dir_ / (std::string("known_hosts_") + c.keygenType)).string();
    // The expected value comes from ssh-keygen and not from fingerprintSha256(), so an error in
    // the program's own computation cannot hide on both sides.
    const std::string fingerprint = keygenFingerprint(*server, dir_);
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;

    for (int attempt = 0; attempt < 2; ++attempt) {
      Recorder rec;
      core::ActivityLog log(rec);
      std::unique_ptr<core::Session> session;
      // Calls connect() directly, since connectOnce() removes the very line that is checked here.
      ASSERT_TRUE(core::connect(server->transfer("", 0), opts_, log, session).isOk());
      std::vector<std::string> messages;
      for (const std::string& line : rec.lines) messages.push_back(messageOf(line));
      if (attempt == 0) {
        // Attempt 0 must log this one line and nothing else. "test" at its start is the transfer's
        // name.
        EXPECT_EQ(messages, std::vector<std::string>{"test: recorded the new host key of [" +
                                                     address(*server) + "]: " + c.protocolType +
                                                     " " + fingerprint});
      } else {
        // `messages[0]` is evaluated only when the check fails, and then the vector has an
        // element.
        EXPECT_TRUE(messages.empty()) << messages[0];
      }
    }
  }
}

TEST_F(SessionTest, UnwritableKnownHostFileRefusesTheConnection) {
  // "blocker" is a plain file, so no path below it can be created. Unlike a removed write
  // permission, this stops root too, so the test works in containers.
  std::ofstream(dir_ / "blocker") << "x";
  opts_.knownHostsPath = (dir_ / "blocker" / "known_hosts").string();
  std::unique_ptr<core::Session> session;
  std::string logged;
  core::Status st = connectOnce(server_->transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(logged.rfind("Error unable to connect to [" + address(*server_) + "]: ", 0), 0u);
  // The key itself is acceptable, but it cannot be recorded, and a key that cannot be recorded
  // must not be trusted: the next connection would have nothing to compare with.
  EXPECT_NE(logged.find("not trusted"), std::string::npos) << logged;
}

// The server's key type before and after its restart, as given to ssh-keygen.
struct KeyChange {
  const char* name;
  const char* firstType;
  const char* secondType;
};

class HostKeyChange : public SessionTest, public ::testing::WithParamInterface<KeyChange> {};

// Connects once to record the first key, gives the server a new one, and expects both connect()
// and tryConnection() to refuse it with the same text.
TEST_P(HostKeyChange, IsRefusedForRunsAndTests) {
  const KeyChange& c = GetParam();
  qbx::test::TestSshd server(qbx::test::SshdVariant::Standard, c.firstType);
  QBX_START_SSHD(server);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server.transfer("", 0), session, logged).isOk()) << logged;
  session.reset();
  // Must be read before the restart, after which the server reports its new key.
  const std::string recorded = serverFingerprint(server);

  std::string why;
  // The case holds only while the address stays the same: on another port the server would be a
  // first contact and be accepted.
  ASSERT_TRUE(server.restartWithNewHostKey(why, c.secondType)) << why;
  const std::string presented = serverFingerprint(server);
  ASSERT_NE(recorded, presented);

  core::Status st = connectOnce(server.transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(logged, "Error unable to connect to [" + address(server) + "]: " + st.message());
  EXPECT_NE(st.message().find("has changed"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(address(server)), std::string::npos);
  // The message must show both fingerprints, so that the user can compare the recorded key with
  // the one presented.
  EXPECT_NE(st.message().find(recorded), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(presented), std::string::npos) << st.message();

  ConnectionOutcome o = core::tryConnection(server.host(), server.user(), server.password(), ".",
                                            server.port(), opts_);
  EXPECT_EQ(o.title, "Error");
  EXPECT_EQ(o.text, "Unable to connect to [" + address(server) + "]: " + st.message());

  // Nothing was learnt from the refused server.
  std::ifstream in(opts_.knownHostsPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line break means one line: the first key's. A second would show that the refused key was
  // added.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// A new key of another type counts as a change too. Were it taken for an unknown key because no
// key of that type is recorded, a server could get past the check by offering a different type.
INSTANTIATE_TEST_SUITE_P(Keys, HostKeyChange,
                         ::testing::Values(KeyChange{"SameType", "ed25519", "ed25519"},
                                           KeyChange{"OtherType", "ed25519", "ecdsa"},
                                           KeyChange{"EcdsaToEd25519", "ecdsa", "ed25519"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two servers on different ports record into one file, and each lookup must give just the key of
// its own port.
TEST_F(SessionTest, AnotherPortIsASeparateEntry) {
  qbx::test::TestSshd other;
  QBX_START_SSHD(other);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
  ASSERT_TRUE(connectOnce(other.transfer("", 0), session, logged).isOk()) << logged;
  session.reset();
  std::vector<core::HostKey> a, b;
  core::KnownHosts kh(opts_.knownHostsPath);
  ASSERT_TRUE(kh.recorded(server_->host(), server_->port(), a).isOk());
  ASSERT_TRUE(kh.recorded(other.host(), other.port(), b).isOk());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Differing keys show that the two lookups did not return the same entry.
  EXPECT_NE(a[0].blob, b[0].blob);
}

// A host field as a user or OpenSSH might have written it, which the client has to match although
// it never writes that form itself.
struct ForeignEntry {
  const char* name;
  bool hashed;        // the file is run through `ssh-keygen -H`
  const char* hosts;  // the host field; %s is "[127.0.0.1]:<port>"
};

class KnownHostsForms : public SessionTest, public ::testing::WithParamInterface<ForeignEntry> {
 protected:
  // Writes a file holding `key` ("type base64") under the case's host field.
  void writeEntry(const std::string& key) {
    std::string hosts = GetParam().hosts;
    const std::string name = "[" + server_->host() + "]:" + std::to_string(server_->port());
    // Puts the server's "[host]:port" in place of "%s". Forms without "%s", such as "*", are
    // written as they stand.
    if (auto at = hosts.find("%s"); at != std::string::npos) hosts.replace(at, 2, name);
    // Opening the stream cuts the file to nothing first, so a second call replaces the earlier
    // entry instead of adding to it.
    std::ofstream(opts_.knownHostsPath) << hosts << " " << key << "\n";
    if (!GetParam().hashed) return;
    const std::string cmd = "ssh-keygen -q -H -f '" + opts_.knownHostsPath + "' >/dev/null 2>&1";
    // With -H the tool rewrites the file in place, replacing the host names with salted hashes and
    // leaving the keys as they are.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(opts_.knownHostsPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Were the plain address still in the file, the case would match by name and test nothing
    // about hashes.
    ASSERT_EQ(text.find(server_->host()), std::string::npos) << text;
  }
};

// A recorded key that the file names by hash or by pattern is the server's
// key: another key is refused before authentication, so the password never
// reaches that server; the server's own key under the same entry is accepted.
TEST_P(KnownHostsForms, AnotherKeyIsRefusedBeforeThePasswordIsSent) {
  if (GetParam().hashed && std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    if (qbx::test::inCi()) FAIL() << "ssh-keygen is missing";
    GTEST_SKIP() << "ssh-keygen is missing";
  }
  // A valid ed25519 key that is not the server's.
  writeEntry("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOhLEuQg6HCJKISoNxW0XKktVKW8m2ptCuf26NM3+imU");
  // The server is shared by all the cases of the suite, so the counter is compared with its value
  // at the start and not with zero.
  const int attempts = server_->passwordAttempts();
  std::unique_ptr<core::Session> session;
  std::string logged;
  core::Status st = connectOnce(server_->transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk()) << "the server was trusted on first use";
  EXPECT_EQ(logged, "Error unable to connect to [" + address(*server_) + "]: " + st.message());
  EXPECT_NE(st.message().find("has changed"), std::string::npos) << st.message();
  ConnectionOutcome o = core::tryConnection(server_->host(), server_->user(), server_->password(),
                                            ".", server_->port(), opts_);
  EXPECT_EQ(o.title, "Error") << o.text;
  // Covers both attempts above, the run's and the editor's test. An equal count shows that the key
  // was checked before any login method was tried.
  EXPECT_EQ(server_->passwordAttempts(), attempts) << "the password was offered";

  std::istringstream own(server_->hostKeyLine());
  std::string type, base64;
  own >> type >> base64;
  // The same host field now carries the server's real key. This is the counterpart to the refusal:
  // it shows that the entry matches the server and that the key alone made the difference.
  writeEntry(type + " " + base64);
  EXPECT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
  // Exactly one more attempt also proves that the counter works; otherwise the equality above
  // could hold for a counter that never moves.
  EXPECT_EQ(server_->passwordAttempts(), attempts + 1);
}

// The forms are hashed names, wildcards for the port or the whole host, lists, and a list with a
// negated name. In "*,!other.test" the star matches the server and the negation concerns another
// host, so the entry still applies.
INSTANTIATE_TEST_SUITE_P(Entries, KnownHostsForms,
                         ::testing::Values(ForeignEntry{"HashedName", true, "%s"},
                                           ForeignEntry{"HashedList", true, "other.test,%s"},
                                           ForeignEntry{"AnyPort", false, "[127.0.0.1]:*"},
                                           ForeignEntry{"Star", false, "*"},
                                           ForeignEntry{"ListOfNames", false, "other.test,%s"},
                                           ForeignEntry{"NegatedOtherName", false,
                                                        "*,!other.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A changed key's refusal tells how to accept the new one: the editor's
// Test, or OpenSSH's own tool on our file.
TEST_F(SessionTest, ChangedKeyRefusalSaysHowToAcceptTheNewKey) {
  // A server of its own, because the test changes the host key, and the shared server's key is
  // relied on by other tests.
  qbx::test::TestSshd server;
  QBX_START_SSHD(server);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server.transfer("", 0), session, logged).isOk()) << logged;
  session.reset();
  std::string why;
  ASSERT_TRUE(server.restartWithNewHostKey(why)) << why;
  ASSERT_FALSE(connectOnce(server.transfer("", 0), session, logged).isOk());
  EXPECT_NE(logged.find("Test button"), std::string::npos) << logged;
  // The command must be ready to paste: it names the entry in the file's "[host]:port" form and
  // the very file this program uses, since without -f the tool would edit the user's own
  // known_hosts.
  EXPECT_NE(logged.find("ssh-keygen -R \"[" + server.host() + "]:" + std::to_string(server.port()) +
                        "\" -f \"" + opts_.knownHostsPath + "\""),
            std::string::npos)
      << logged;
}

// What the known-host file holds for an address: the fingerprints in file order.
std::vector<std::string> recordedFingerprints(const std::string& path,
                                              const qbx::test::TestSshd& server) {
  // Reads through KnownHosts, so hashed host names are found as well. The lookup has to succeed
  // even when nothing is recorded; the result is then an empty vector.
  std::vector<core::HostKey> keys;
  EXPECT_TRUE(core::KnownHosts(path).recorded(server.host(), server.port(), keys).isOk());
  std::vector<std::string> out;
  for (const core::HostKey& k : keys) out.push_back(core::fingerprintSha256(k.blob));
  return out;
}

// What the known-host file must hold for the server once the hook has answered.
enum class Recorded { Nothing, OldKey, NewKey };

// One answer of the decision hook and its consequences. `connects` and `afterwards` are separate
// because they can differ: replacing a changed key records the new one but still refuses the
// connection at hand.
struct HookCase {
  const char* name;
  bool keyChanged;  // false: the first connection to the server
  core::HostKeyDecision answer;
  bool connects;
  const char* errorPart;  // in the refusal's text
  Recorded afterwards;
  // How the file names the server once its first key is recorded.
  enum class Form { Plain, Hashed, SharedWithAnotherHost } form = Form::Plain;
};

class HostKeyHook : public SessionTest, public ::testing::WithParamInterface<HookCase> {};

// First brings the known-host file into the state the case asks for, then installs the hook,
// connects once, and checks in turn the result, the question that was asked and the file.
TEST_P(HostKeyHook, AnswerDecidesWhatIsRecorded) {
  const HookCase& c = GetParam();
  qbx::test::TestSshd server;
  QBX_START_SSHD(server);
  const std::string oldKey = serverFingerprint(server);
  std::unique_ptr<core::Session> session;
  std::string logged;
  // The hook is not set yet, so this connection follows the default decision, which records the
  // first key. For a first contact the block is left out and the file does not exist.
  if (c.keyChanged) {
    ASSERT_TRUE(connectOnce(server.transfer("", 0), session, logged).isOk()) << logged;
    session.reset();
    if (c.form == HookCase::Form::Hashed) {
      if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
        if (qbx::test::inCi()) FAIL() << "ssh-keygen is missing";
        GTEST_SKIP() << "ssh-keygen is missing";
      }
      const std::string cmd = "ssh-keygen -q -H -f '" + opts_.knownHostsPath + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    } else if (c.form == HookCase::Form::SharedWithAnotherHost) {
      std::ifstream in(opts_.knownHostsPath);
      // Adds a second host to the recorded line: "[h]:1 ssh-ed25519 K" becomes "[h]:1,backup.test
      // ssh-ed25519 K", since the first space ends the host field.
      std::string line;
      std::getline(in, line);
      // The reader is closed before the same file is opened again and cut to nothing.
      in.close();
      std::ofstream(opts_.knownHostsPath) << line.insert(line.find(' '), ",backup.test") << "\n";
    }
    std::string why;
    // The new key is of another type, so the checks on `keyType` and `recordedKeyType` can tell
    // the two apart.
    ASSERT_TRUE(server.restartWithNewHostKey(why, "ecdsa")) << why;
  }
  // Without a key change this equals `oldKey`, as the server was not restarted.
  const std::string newKey = serverFingerprint(server);

  std::vector<core::HostKeyQuestion> asked;
  // Installed only now, so that the preparing connection above adds no question to `asked`. The
  // lambda refers to locals of the test, which outlive the connects made here.
  opts_.hostKeyDecision = [&](const core::HostKeyQuestion& q) {
    asked.push_back(q);
    return c.answer;
  };
  core::Status st = connectOnce(server.transfer("", 0), session, logged);
  EXPECT_EQ(st.isOk(), c.connects) << st.message();
  if (!c.connects) {
    EXPECT_EQ(logged, "Error unable to connect to [" + address(server) + "]: " + st.message());
    EXPECT_NE(st.message().find(c.errorPart), std::string::npos) << st.message();
  }
  session.reset();

  // One question for each connection: a second would mean that the user is asked twice about the
  // same key. The ASSERT also guards the element access below.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].host, server.host());
  EXPECT_EQ(asked[0].port, server.port());
  EXPECT_EQ(asked[0].fingerprint, newKey);
  EXPECT_EQ(asked[0].keyType, c.keyChanged ? "ecdsa-sha2-nistp256" : "ssh-ed25519");
  // Empty recorded fields are how the hook tells a first contact from a changed key.
  EXPECT_EQ(asked[0].recordedFingerprint, c.keyChanged ? oldKey : "");
  EXPECT_EQ(asked[0].recordedKeyType, c.keyChanged ? "ssh-ed25519" : "");

  // Stays empty for Recorded::Nothing, so the comparison then demands that no key is held for the
  // server.
  std::vector<std::string> want;
  if (c.afterwards == Recorded::OldKey) want = {oldKey};
  if (c.afterwards == Recorded::NewKey) want = {newKey};
  EXPECT_EQ(recordedFingerprints(opts_.knownHostsPath, server), want);

  // A key the file now holds is taken without a question.
  if (c.afterwards == Recorded::NewKey) {
    // This also completes the replacing cases: the connection that replaced the key was refused,
    // and the next one goes through.
    asked.clear();
    EXPECT_TRUE(connectOnce(server.transfer("", 0), session, logged).isOk()) << logged;
    EXPECT_TRUE(asked.empty());
  }
}

// Trust is enough for a first key but not for a changed one, which needs Replace. Even Replace
// refuses the connection during which it was given.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostKeyHook,
    ::testing::Values(
        HookCase{"FirstKeyTrusted", false, core::HostKeyDecision::Trust, true, "",
                 Recorded::NewKey},
        HookCase{"FirstKeyRefused", false, core::HostKeyDecision::Refuse, false,
                 "was not trusted; connection refused, nothing recorded", Recorded::Nothing},
        HookCase{"ChangedKeyRefused", true, core::HostKeyDecision::Refuse, false, "has changed",
                 Recorded::OldKey},
        HookCase{"ChangedKeyTrustedIsStillRefused", true, core::HostKeyDecision::Trust, false,
                 "has changed", Recorded::OldKey},
        HookCase{"ChangedKeyReplacedFailsThisTime", true, core::HostKeyDecision::Replace, false,
                 "is now recorded in place of", Recorded::NewKey},
        HookCase{"ChangedKeyOfAHashedEntryReplaced", true, core::HostKeyDecision::Replace, false,
                 "is now recorded in place of", Recorded::NewKey, HookCase::Form::Hashed},
        // A line that also names another host is the user's to split.
        HookCase{"ChangedKeyOnASharedLineIsNotReplaced", true, core::HostKeyDecision::Replace,
                 false, "edit it by hand", Recorded::OldKey,
                 HookCase::Form::SharedWithAnotherHost}),
    [](const auto& info) { return std::string(info.param.name); });

// A key the user listed and also revoked is refused by runs, whatever the
// hook would answer: the revocation wins over the listing.
TEST_F(SessionTest, ListedKeyThatIsAlsoRevokedIsRefused) {
  qbx::test::TestSshd server;
  QBX_START_SSHD(server);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server.transfer("", 0), session, logged).isOk()) << logged;
  session.reset();
  std::string line;
  {
    // The inner block closes the reader before the file is opened for appending.
    std::ifstream in(opts_.knownHostsPath);
    std::getline(in, line);
  }
  // The same key now stands in the file twice, once as an ordinary entry and once with OpenSSH's
  // "@revoked" marker. Appending keeps the listing, so both apply to the server.
  std::ofstream(opts_.knownHostsPath, std::ios::app) << "@revoked " << line << "\n";

  // The most permissive answer for a known key. That the connection is still refused shows that
  // the hook cannot overrule a revocation.
  opts_.hostKeyDecision = [](const core::HostKeyQuestion&) { return core::HostKeyDecision::Trust; };
  core::Status st = connectOnce(server.transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk()) << "a revoked key was trusted";
  EXPECT_NE(st.message().find("revoked"), std::string::npos) << st.message();
}

// Checks the decision used when nobody can be asked. The two questions differ only in the recorded
// fields: empty means a first contact and is trusted, filled means a change and is refused.
TEST(RunHostKeyDecision, TrustsFirstKeysAndRefusesChangedOnes) {
  core::HostKeyQuestion first{"h", 22, "ssh-ed25519", "SHA256:new", "", ""};
  core::HostKeyQuestion changed{"h", 22, "ssh-ed25519", "SHA256:new", "ssh-ed25519", "SHA256:old"};
  EXPECT_EQ(core::runHostKeyDecision(first), core::HostKeyDecision::Trust);
  EXPECT_EQ(core::runHostKeyDecision(changed), core::HostKeyDecision::Refuse);
  // Default options must carry the same rule, so that a caller who sets no hook does not accept a
  // changed key.
  EXPECT_EQ(core::ConnectOptions{}.hostKeyDecision(changed), core::HostKeyDecision::Refuse);
}

// A private ssh-agent on a socket of the test's own, with keys made on the
// fly; its process is ended by its PID. While it lives SSH_AUTH_SOCK points
// at it.
class TestAgent {
 public:
  explicit TestAgent(fs::path dir) : dir_(std::move(dir)) {}
  // Puts the environment back and ends the agent. `hadSocket_` is kept apart from the saved text
  // so that a variable that was not set is removed again instead of being left empty.
  ~TestAgent() {
    if (hadSocket_) {
      ::setenv("SSH_AUTH_SOCK", savedSocket_.c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    // The test for a positive value matters: kill() with -1 would signal every process the user
    // may signal, and -1 is the value both before start() and after a failed fork. waitpid() then
    // collects the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would end the same process and restore the environment a second time.
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  // Starts the agent and points SSH_AUTH_SOCK at it. On failure it returns false with the reason
  // in `why`, and the variable is left as it was.
  bool start(std::string& why) {
    const std::string socket = (dir_ / "agent.sock").string();
    // Saved before anything can fail, because the destructor restores the variable from these
    // fields whether or not the start succeeded.
    if (const char* s = std::getenv("SSH_AUTH_SOCK")) {
      hadSocket_ = true;
      savedSocket_ = s;
    }
    // fork() and exec instead of std::system(), because the process id is needed to end the agent
    // later.
    pid_ = ::fork();
    if (pid_ < 0) {
      why = "fork failed";
      return false;
    }
    // In the child. With -D the agent stays in the foreground, so `pid_` is the agent itself;
    // otherwise it would fork once more and the recorded process would be gone. If exec fails,
    // _exit() leaves without running the test program's exit handlers.
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits for the socket to appear, at most 200 * 25 ms, which is 5 seconds. A missing ssh-agent
    // shows up here as well, since the child ends without ever creating the socket.
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) ::usleep(25000);
    if (!fs::exists(socket)) {
      why = "ssh-agent did not start (is openssh-client installed?)";
      return false;
    }
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    return true;
  }

  // Makes a new ed25519 key, adds it to the agent and gives its public line.
  bool addNewKey(const std::string& name, std::string& publicLine, std::string& why) {
    // ssh-add finds the agent through SSH_AUTH_SOCK, so start() must have succeeded before. The
    // empty passphrase lets both tools run without a prompt.
    const std::string key = (dir_ / name).string();
    const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C " + name + " -f '" + key +
                            "' >/dev/null 2>&1 && ssh-add -q '" + key + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "ssh-keygen or ssh-add failed";
      return false;
    }
    std::ifstream in(key + ".pub");
    std::getline(in, publicLine);
    return !publicLine.empty();
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool hadSocket_ = false;
  std::string savedSocket_;
};

// One mix of agent key and password. `errorStart` is compared as a prefix and only when the login
// is meant to fail.
struct AgentCase {
  const char* name;
  bool keyAuthorized;    // the agent's key is in the server's authorized_keys
  const char* password;  // "<right>" stands for the server's password
  bool connects;
  const char* errorStart;
};

class AgentLogin : public SessionTest, public ::testing::WithParamInterface<AgentCase> {};

// Shows the order of the methods by its results: an authorised key logs in although the password
// is wrong or empty, and an unknown key leaves the password to decide.
TEST_P(AgentLogin, AgentKeysComeBeforeThePassword) {
  const AgentCase& c = GetParam();
  // Each case starts its own server, since a key authorised for one case would otherwise still be
  // accepted in the next.
  qbx::test::TestSshd server(qbx::test::SshdVariant::PublicKey);
  QBX_START_SSHD(server);
  TestAgent agent(dir_);
  std::string why, line;
  if (!agent.start(why) || !agent.addNewKey("id_agent", line, why)) {
    if (qbx::test::inCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  if (c.keyAuthorized) {
    ASSERT_TRUE(server.authorizeKey(line));
  } else {
    // Another key is authorised, so the server takes "publickey" but not ours.
    fs::create_directories(dir_ / "other");
    std::string otherLine;
    ASSERT_TRUE(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" +
                             (dir_ / "other" / "id").string() + "' >/dev/null 2>&1")
                                .c_str()) == 0);
    std::ifstream in(dir_ / "other" / "id.pub");
    std::getline(in, otherLine);
    ASSERT_TRUE(server.authorizeKey(otherLine));
  }
  core::Transfer tr = server.transfer("", 0);
  // transfer() already fills in the server's password, so "<right>" means leaving the field alone.
  if (std::string(c.password) != "<right>") tr.Password = c.password;
  std::unique_ptr<core::Session> session;
  std::string logged;
  core::Status st = connectOnce(tr, session, logged);
  EXPECT_EQ(st.isOk(), c.connects) << logged;
  if (!c.connects) {
    EXPECT_EQ(st.message().rfind(c.errorStart, 0), 0u) << st.message();
  }
  // A refused login leaves no session; where there is one, reading a folder shows that it is
  // usable and not just authenticated.
  if (session) {
    std::vector<core::RemoteEntry> entries;
    EXPECT_TRUE(session->sftp().readDir(server.remoteDir(), entries).isOk());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AgentLogin,
    ::testing::Values(AgentCase{"AuthorisedKeyNeedsNoPassword", true, "", true, ""},
                      AgentCase{"AuthorisedKeyBeatsAWrongPassword", true, "not-the-password", true,
                                ""},
                      AgentCase{"UnknownKeyFallsBackToThePassword", false, "<right>", true, ""},
                      AgentCase{"UnknownKeyAndWrongPasswordFail", false, "not-the-password", false,
                                "authentication failed (password)"},
                      AgentCase{"UnknownKeyAndNoPasswordFail", false, "", false,
                                "authentication failed: the server requires authentication"}),
    [](const auto& info) { return std::string(info.param.name); });

// Private key files made on the fly with ssh-keygen, and a server that takes
// the ones authorised. No agent is reachable meanwhile.
class KeyFileLogin : public SessionTest {
 protected:
  // A static function in a derived class hides the base's, so the base's version has to be called
  // by name or the shared server would never be made.
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    keyServer_ = std::make_unique<qbx::test::TestSshd>(qbx::test::SshdVariant::PublicKey);
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of the set-up.
    keyServer_.reset();
    SessionTest::TearDownTestSuite();
  }
  void SetUp() override {
    SessionTest::SetUp();
    // A skip or a fatal failure inside the base's SetUp() only returns from that function, so it
    // has to be looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    QBX_START_SSHD(*keyServer_);
    if (!haveSshKeygen()) {
      if (qbx::test::inCi()) FAIL() << "ssh-keygen is missing";
      GTEST_SKIP() << "ssh-keygen is missing";
    }
    // Without this an agent of the user's own could log in with one of its keys, or add its own
    // line to the log. The old value is kept in an optional, so TearDown() can tell a variable
    // that was unset from one that was empty.
    if (const char* socket = std::getenv("SSH_AUTH_SOCK")) savedAgent_ = socket;
    ::unsetenv("SSH_AUTH_SOCK");
  }
  // Runs also when SetUp() ended early; `savedAgent_` is empty then and the environment is left
  // alone.
  void TearDown() override {
    if (savedAgent_) ::setenv("SSH_AUTH_SOCK", savedAgent_->c_str(), 1);
    SessionTest::TearDown();
  }

  // Makes a key in the test's folder ("-m PEM" in `extra` for the older
  // format) and authorises it unless told otherwise; gives the private
  // key's path.
  std::string makeKey(const std::string& name, const std::string& type,
                      const std::string& passphrase, const std::string& extra = "",
                      bool authorise = true) {
    const std::string path = (dir_ / name).string();
    // `type` goes into the command unquoted, so "rsa -b 2048" becomes a type and a size option.
    // The passphrase is in single quotes, so "correct horse" stays one argument.
    const std::string cmd = "ssh-keygen -q -t " + type + " " + extra + " -N '" + passphrase +
                            "' -C " + name + " -f '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string line;
    std::ifstream in(path + ".pub");
    std::getline(in, line);
    EXPECT_FALSE(line.empty());
    // Authorising adds the public half to the second server, which the suite shares, so keys add
    // up there over the tests. A key meant to be refused must be made with `authorise` false.
    if (authorise) {
      EXPECT_TRUE(keyServer_->authorizeKey(line));
    }
    return path;
  }

  static std::unique_ptr<qbx::test::TestSshd> keyServer_;
  std::optional<std::string> savedAgent_;
};

std::unique_ptr<qbx::test::TestSshd> KeyFileLogin::keyServer_;

// Every kind of key ssh-keygen makes logs in, with or without a
// passphrase, which stays on this side: the server counts no password
// attempt, though the password field holds the server's own password in
// one case.
TEST_F(KeyFileLogin, KeysOfEveryTypeLogInWithTheirPassphrase) {
  const struct {
    const char* name;
    const char* type;
    const char* passphrase;  // "<server>": the server's password as the passphrase
    const char* extra;
    bool sealed;  // the passphrase comes sealed, as a runner keeps it
  } cases[] = {
      {"ed25519_plain", "ed25519", "", "", false},
      {"ed25519_protected", "ed25519", "correct horse", "", true},
      {"ecdsa_protected", "ecdsa", "battery staple", "", false},
      {"rsa_plain", "rsa -b 2048", "", "", false},
      {"rsa_pem_protected", "rsa -b 2048", "<server>", "-m PEM", false},
  };
  // The shared key server keeps counting over the tests, so the check at the end compares with
  // this value.
  const int attemptsBefore = keyServer_->passwordAttempts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the "<server>" case the passphrase is also the valid login password. A client that
    // offered it as a password would get in, and only the attempt counter would show it.
    const std::string passphrase =
        std::string(c.passphrase) == "<server>" ? keyServer_->password() : c.passphrase;
    core::Transfer tr = keyServer_->transfer("", 0);
    tr.KeyFile = makeKey(c.name, c.type, passphrase, c.extra);
    tr.Password = passphrase;
    if (c.sealed) tr.sealedPassword = platform::LockedSecret::seal(tr.Password);
    std::unique_ptr<core::Session> session;
    std::string logged;
    ASSERT_TRUE(connectOnce(tr, session, logged).isOk()) << logged;
    std::vector<core::RemoteEntry> entries;
    EXPECT_TRUE(session->sftp().readDir(keyServer_->remoteDir(), entries).isOk());
  }
  core::Transfer tr = keyServer_->transfer("", 0);
  // Uses the protected key that the loop made and authorised; it lies in the test's folder, so it
  // is still there.
  tr.KeyFile = (dir_ / "ed25519_protected").string();
  ConnectionOutcome o = core::tryConnection(tr.Server, tr.LoginName, "correct horse", ".", tr.Port,
                                            opts_, tr.KeyFile);
  EXPECT_EQ(o.title, "Connected") << o.text;
  EXPECT_EQ(keyServer_->passwordAttempts(), attemptsBefore);
}

// A key file that cannot serve ends the login with a line that names the
// file and says why, and never offers the password field (the passphrase)
// to the server as a password, not even when it is the server's password.
TEST_F(KeyFileLogin, KeyFileThatCannotServeSaysWhy) {
  // Two keys serve several cases: one that is authorised but needs its passphrase, and one that
  // opens freely but that the server does not know.
  const std::string protectedKey = makeKey("protected", "ed25519", "right phrase");
  const std::string stranger = makeKey("stranger", "ed25519", "", "", false);
  const std::string missing = (dir_ / "missing").string();
  const std::string publicHalf = protectedKey + ".pub";
  // The cases follow the steps of a key file login, in which each can stop: reading the file,
  // recognising its format, opening it with the passphrase, and being accepted by the server.
  const struct {
    const char* name;
    std::string keyFile;
    std::string password;
    std::string why;  // after "Error unable to connect to [host:port]: authentication failed: "
  } cases[] = {
      {"WrongPassphrase", protectedKey, keyServer_->password(),
       "the key file '" + protectedKey +
           "' does not open with the passphrase in the password field"},
      {"NoPassphrase", protectedKey, "",
       "the key file '" + protectedKey +
           "' is protected by a passphrase, and the password field, which holds it, is empty"},
      {"MissingFile", missing, keyServer_->password(),
       "the key file '" + missing + "' cannot be read: No such file or directory"},
      {"FolderInstead", dir_.string(), "",
       "the key file '" + dir_.string() + "' cannot be read: a folder, not a file"},
      {"PublicHalf", publicHalf, "",
       "the key file '" + publicHalf + "' holds no private key in OpenSSH or PEM format"},
      {"KeyNotAuthorised", stranger, keyServer_->password(),
       "the server did not accept the key of the key file '" + stranger + "'"},
  };
  // In three of the cases the password field holds the server's real password, so falling back to
  // it would succeed. The unchanged count at the end covers both connect() and tryConnection().
  const int attemptsBefore = keyServer_->passwordAttempts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Transfer tr = keyServer_->transfer("", 0);
    tr.KeyFile = c.keyFile;
    tr.Password = c.password;
    std::unique_ptr<core::Session> session;
    std::string logged;
    ASSERT_FALSE(connectOnce(tr, session, logged).isOk());
    // The whole line is compared, so a further reason appended by a later login method would fail
    // the case.
    EXPECT_EQ(logged, "Error unable to connect to [" + address(*keyServer_) +
                          "]: authentication failed: " + c.why);
    ConnectionOutcome o =
        core::tryConnection(tr.Server, tr.LoginName, tr.Password, ".", tr.Port, opts_, tr.KeyFile);
    EXPECT_EQ(o.text, "Unable to connect to [" + address(*keyServer_) +
                          "]: authentication failed: " + c.why);
  }
  EXPECT_EQ(keyServer_->passwordAttempts(), attemptsBefore);
}

// The key file comes first; a key the server refuses leaves the agent its
// turn.
TEST_F(KeyFileLogin, AgentFollowsARefusedKeyFile) {
  // SetUp() has removed SSH_AUTH_SOCK, so the agent finds it unset and its destructor removes it
  // again; TearDown() then restores the user's value.
  TestAgent agent(dir_);
  std::string why, line;
  if (!agent.start(why) || !agent.addNewKey("id_agent", line, why)) {
    if (qbx::test::inCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // The agent's key is authorised and the one in the key file is not. With the password emptied as
  // well, a successful login can only have come from the agent.
  ASSERT_TRUE(keyServer_->authorizeKey(line));
  core::Transfer tr = keyServer_->transfer("", 0);
  tr.KeyFile = makeKey("not_authorised", "ed25519", "", "", false);
  tr.Password.clear();
  std::unique_ptr<core::Session> session;
  std::string logged;
  EXPECT_TRUE(connectOnce(tr, session, logged).isOk()) << logged;
}

// connect() on a thread of its own, so that a connect that hangs fails the
// test instead of holding it; such a thread is left behind.
struct TimedConnect {
  // What the thread and the test share. It is held by shared_ptr on both sides, so a thread left
  // behind after a timeout still writes to live memory when the test is gone.
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    core::Status status;
    std::unique_ptr<core::Session> session;
    Recorder rec;
  };
  std::shared_ptr<Result> result = std::make_shared<Result>();
  // How long run() waited, including the start of the thread; tests compare it with the agent's
  // time limit.
  std::chrono::steady_clock::duration took{};

  // Gives true when connect() came back within `limit`. `result` may be read only then, since
  // after a timeout the thread can still be writing to it.
  bool run(const core::Transfer& tr, const core::ConnectOptions& opts, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    // The transfer and the options are captured by value for the same reason as the result: the
    // caller's objects may be gone while the thread runs on.
    std::thread([r = result, tr, opts] {
      core::ActivityLog log(r->rec);
      std::unique_ptr<core::Session> session;
      core::Status st = core::connect(tr, opts, log, session);
      // Locked only after connect() has returned. Holding the mutex during the call would keep the
      // waiting side from waking up at its limit.
      std::lock_guard lock(r->mutex);
      r->status = st;
      r->session = std::move(session);
      r->finished = true;
      r->done.notify_all();
    }).detach();
    std::unique_lock lock(result->mutex);
    // wait_for() gives up the lock while it waits. The predicate covers a thread that finished
    // before the wait began, whose notification nobody heard, and also spurious wake-ups.
    const bool finished = result->done.wait_for(lock, limit, [&] { return result->finished; });
    took = std::chrono::steady_clock::now() - start;
    return finished;
  }
  // The recorded lines with their time fields removed. Use it after run() has returned true, when
  // the thread no longer adds lines.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : result->rec.lines) out.push_back(messageOf(line));
    return out;
  }
};

// One way for an agent to misbehave, with the part of the log line that must describe it.
struct FaultyAgentCase {
  const char* name;
  AgentFault fault;
  const char* line;  // after "test: the SSH agent "
};

class FaultyAgentLogin : public SessionTest,
                         public ::testing::WithParamInterface<FaultyAgentCase> {};

// An agent that waits for a confirmation nobody gives, announces an answer
// of 2 GiB, or hangs up mid-answer: the password is tried after the agent's
// time limit at most, with a line that says why.
TEST_P(FaultyAgentLogin, PasswordIsTriedWithinTheAgentsTimeLimit) {
  const FaultyAgentCase& c = GetParam();
  qbx::test::TestSshd server(qbx::test::SshdVariant::PublicKey);
  QBX_START_SSHD(server);
  FaultyAgent agent(dir_, c.fault);
  std::string why;
  ASSERT_TRUE(agent.start(why)) << why;
  // One second for the agent against 20 for the whole attempt: a missing time limit shows up as a
  // failed run(), while a normal fallback leaves plenty of room.
  opts_.agentTimeout = std::chrono::seconds(1);
  TimedConnect attempt;
  ASSERT_TRUE(attempt.run(server.transfer("", 0), opts_, std::chrono::seconds(20)))
      << "connect hung on the agent";
  std::lock_guard lock(attempt.result->mutex);
  EXPECT_TRUE(attempt.result->status.isOk()) << attempt.result->status.message();
  EXPECT_NE(attempt.result->session, nullptr);
  // Two lines in this order: the host key is recorded before login starts, then the agent's
  // failure is reported with the next step. The login still succeeds, so the second line is a
  // notice and not an error.
  EXPECT_EQ(attempt.messages(), (std::vector<std::string>{server.recordedKeyLine("test"),
                                                          std::string("test: the SSH agent ") +
                                                              c.line + "; trying the password"}));
  // Well above the one-second limit, to allow for a slow machine, but low enough to show that the
  // agent was not waited for again and again.
  EXPECT_LT(attempt.took, std::chrono::seconds(6));
  // A single request: after a fault the client must not ask the same agent again.
  EXPECT_EQ(agent.requests(), 1);
}

// The announced size, 2147483648, is 2 to the power of 31 and so just beyond a signed 32-bit
// integer. It must be printed as a positive number and refused before any memory is set aside for
// it.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyAgentLogin,
    ::testing::Values(
        FaultyAgentCase{"Silent", AgentFault::Silent, "did not answer within 1 second"},
        FaultyAgentCase{"HugeAnswer", AgentFault::HugeAnswer,
                        "announced an answer of 2147483648 bytes, which no agent needs"},
        FaultyAgentCase{"ClosesMidAnswer", AgentFault::ClosesMidAnswer,
                        "closed the connection in the middle of its answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stop pressed while the agent keeps silent ends the wait at once: the
// password goes next (the run's stop check then ends the run), and no line
// blames the agent.
TEST_F(SessionTest, StopEndsTheWaitForASilentAgent) {
  qbx::test::TestSshd server(qbx::test::SshdVariant::PublicKey);
  QBX_START_SSHD(server);
  FaultyAgent agent(dir_, AgentFault::Silent);
  std::string why;
  ASSERT_TRUE(agent.start(why)) << why;
  // Far longer than the 20 seconds run() allows, so the agent's own time limit cannot be what ends
  // the wait.
  opts_.agentTimeout = std::chrono::seconds(60);
  // The stop is pressed one second from now, by which time the client should be waiting for the
  // agent. Being a moment in time, it stays pressed for every later query.
  const auto pressed = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  opts_.stopRequested = [pressed] { return std::chrono::steady_clock::now() >= pressed; };
  TimedConnect attempt;
  ASSERT_TRUE(attempt.run(server.transfer("", 0), opts_, std::chrono::seconds(20)))
      << "connect hung on the agent";
  std::lock_guard lock(attempt.result->mutex);
  EXPECT_TRUE(attempt.result->status.isOk()) << attempt.result->status.message();
  // Only the host key's line may appear: the wait was ended by the user, so the agent is not
  // reported as failing.
  EXPECT_EQ(attempt.messages(), std::vector<std::string>{server.recordedKeyLine("test")});
  // The stop comes after one second, which leaves about three for noticing it and logging in with
  // the password.
  EXPECT_LT(attempt.took, std::chrono::seconds(4));
}

}  // namespace
