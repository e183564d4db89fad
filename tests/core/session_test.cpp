// SPDX-License-Identifier: MIT
#include "core/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/known_hosts.h"
#include "core/recording_observer.h"
#include "support/test_sshd.h"

namespace {

namespace fs = std::filesystem;
using core::ConnectionOutcome;
using Icon = core::ConnectionOutcome::Icon;

using Recorder = RecordingObserver;

// The message part of a log line: after "<date> <time> <offset> <zone> ",
// without the CR LF.
std::string messageOf(const std::string& line) {
  std::size_t pos = 0;
  // Each round moves to just behind the next space, so four rounds pass the date, time, offset and
  // zone. Spaces inside the message are not touched.
  for (int i = 0; i < 4; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(pos, line.size() - pos - 2);
}

// Linux shows every open descriptor as a link under /proc/self/fd, and those of sockets read
// "socket:[number]". Tests take the count before and after a failed connection to see that no
// socket stays open.
int openSockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // With an error code a link that can not be read is passed over; the other overload would
    // throw and end the test.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A loopback port that nothing listens on (bound, then released).
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system choose a free one; getsockname() then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string decodeBase64(const std::string& text) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is how many bits val holds beyond one full byte, so it starts at -8 and a byte comes out
  // once it reaches zero. For "QUJD": Q (16) gives -2 and no byte; U (20) makes val 1044 and bits
  // 4, and 1044 >> 4 is 65, 'A'; J and D give 'B' and 'C'.
  int val = 0, bits = -8;
  for (char c : text) {
    auto p = abc.find(c);
    // Ends at the first character outside the alphabet, which covers the "=" padding.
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
  std::istringstream line(server.hostKeyLine());
  std::string type, base64;
  // Takes the first two fields, type and key, and leaves anything after them unread.
  line >> type >> base64;
  return core::fingerprintSha256(decodeBase64(base64));
}

// One server object serves the whole suite, but every test gets its own folder and known_hosts
// path. Keys recorded by one test are therefore unknown to the next, and each starts as a first
// connection.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    QBX_START_SSHD(*server_);
    dir_ = fs::temp_directory_path() /
           ("qbx-session-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set; the file is not there until a connection records a key.
    opts_.knownHostsPath = (dir_ / "known_hosts").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string address(const qbx::test::TestSshd& s) const {
    return s.host() + ":" + std::to_string(s.port());
  }

  // Runs connect() and gives its single log line's message (empty when none).
  core::Status connectOnce(const core::Transfer& tr, std::unique_ptr<core::Session>& out,
                           std::string& logged) {
    Recorder rec;
    core::ActivityLog log(rec);
    core::Status st = core::connect(tr, opts_, log, out);
    // Callers reuse the same string for several connections, so an old message must not pass for a
    // new one.
    logged.clear();
    EXPECT_LE(rec.lines.size(), 1u);
    if (!rec.lines.empty()) logged = messageOf(rec.lines[0]);
    EXPECT_EQ(st.isOk(), rec.lines.empty()) << "one line exactly on failure";
    // A session is handed out exactly when the status is ok; after a failure the pointer must be
    // null.
    EXPECT_EQ(st.isOk(), out != nullptr);
    return st;
  }

  static std::unique_ptr<qbx::test::TestSshd> server_;
  fs::path dir_;
  core::ConnectOptions opts_;
};

std::unique_ptr<qbx::test::TestSshd> SessionTest::server_;

TEST_F(SessionTest, ConnectsAndListsTheRemoteFolder) {
  std::string remote = server_->makeRemoteDir("listing");
  // The unnamed stream closes at the end of the statement, so the five bytes are on disk before
  // the folder is listed.
  std::ofstream(remote + "/a.txt") << "hello";
  fs::create_directory(remote + "/sub");

  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
  std::vector<core::RemoteEntry> entries;
  ASSERT_TRUE(session->sftp().readDir(remote, entries).isOk());
  // Exactly the two created entries: "." and "..", which servers commonly list as well, must not
  // come through.
  ASSERT_EQ(entries.size(), 2u);
  // SFTP promises no order for a listing, so the entries are sorted before they are compared by
  // position.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].attrs.size, 5u);
  EXPECT_FALSE(entries[0].attrs.isDir);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].attrs.isDir);
  session->close();
  session->close();  // idempotent
}

TEST_F(SessionTest, TestSucceedsWithAbsoluteFolderAndWithDot) {
  // The first round records the server's key, so the second, with ".", also covers a server that
  // is already known.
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
  // This lead-in is fixed and the reason from the server follows it. Connecting and logging in
  // have worked by then, so the text blames the folder.
  const std::string head =
      "Unable to read remote directory. Use absolute path, avoid relative paths.\r\nError: ";
  ASSERT_EQ(o.text.rfind(head, 0), 0u) << o.text;
  EXPECT_NE(o.text.find("no such file"), std::string::npos) << o.text;
}

struct AuthCase {
  const char* name;
  std::string password;  // "<right>" stands for the server's password
  const char* wantError;
};

// Takes each refused login through both ways in: connect(), which logs a line, and
// tryConnection(), which gives a dialog text. Both carry the same status message under a different
// lead-in.
TEST_F(SessionTest, RefusedLoginsLogTheConnectLine) {
  // The two cases must be told apart: a wrong password names the method that failed, an empty one
  // says that the server requires authentication.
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
    // Compares only the start, since the message may go on after these words.
    EXPECT_EQ(st.message().rfind(c.wantError, 0), 0u) << st.message();
    // Searching for an empty string succeeds at position 0, so this check would fail for the empty
    // password whatever was logged.
    if (!c.password.empty()) {
      EXPECT_EQ(logged.find(c.password), std::string::npos);
    }
    EXPECT_EQ(logged.find(server_->password()), std::string::npos);

    ConnectionOutcome o =
        core::tryConnection(tr.Server, tr.LoginName, tr.Password, ".", tr.Port, opts_);
    EXPECT_EQ(o.title, "Error");
    EXPECT_EQ(o.icon, Icon::Error);
    EXPECT_EQ(o.text, "Unable to connect to [" + address(*server_) + "]: " + st.message());
  }
}

TEST_F(SessionTest, UnreachableServerNamesItsAddress) {
  const int port = closedPort();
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
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes TCP connections for a listening socket by itself, so the client connects
  // although accept() is never called.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Shortens the wait for this test alone: the options belong to the fixture, and each test gets a
  // new one.
  opts_.connectTimeout = std::chrono::seconds(2);
  // Counted after the listener was opened, so that socket is in both numbers and only one left
  // behind by tryConnection() makes a difference.
  const int before = openSockets();
  ConnectionOutcome o = core::tryConnection("127.0.0.1", "u", "p", ".", ntohs(a.sin_port), opts_);
  EXPECT_EQ(o.title, "Error");
  // The limit in the text has to be the one set above, 2 seconds.
  EXPECT_NE(o.text.find("within 2 seconds"), std::string::npos) << o.text;
  EXPECT_EQ(openSockets(), before);
  ::close(fd);
}

TEST_F(SessionTest, NoSftpSubsystemLogsItsLineAndLeavesNothingOpen) {
  qbx::test::TestSshd nosftp(qbx::test::SshdVariant::NoSftp);
  QBX_START_SSHD(nosftp);
  // Taken once the extra server is up, so whatever sockets its helper holds are part of the
  // baseline.
  const int before = openSockets();
  std::unique_ptr<core::Session> session;
  std::string logged;
  core::Status st = connectOnce(nosftp.transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk());
  // This line has no address, unlike the ones for a failed connection: the login has worked and
  // only the subsystem is refused.
  EXPECT_EQ(logged, "Error unable to start sftp subsystem: " + st.message());
  // The connection was up and logged in when it failed, so this shows that a late failure closes
  // the socket as well.
  EXPECT_EQ(openSockets(), before);

  ConnectionOutcome o = core::tryConnection(nosftp.host(), nosftp.user(), nosftp.password(), ".",
                                            nosftp.port(), opts_);
  EXPECT_EQ(o.title, "Error");
  EXPECT_EQ(o.text, "Unable to start sftp subsystem: " + st.message());
  EXPECT_EQ(openSockets(), before);
}

TEST_F(SessionTest, KeyboardInteractiveOnlyServerTakesThePassword) {
  qbx::test::TestSshd kbd(qbx::test::SshdVariant::KeyboardInteractiveOnly);
  QBX_START_SSHD(kbd);
  std::unique_ptr<core::Session> session;
  std::string logged;
  // The server offers no plain password method, so the same password has to be given as the answer
  // to its prompt.
  ASSERT_TRUE(connectOnce(kbd.transfer("", 0), session, logged).isOk()) << logged;
  std::vector<core::RemoteEntry> entries;
  EXPECT_TRUE(session->sftp().readDir(kbd.remoteDir(), entries).isOk());
  session.reset();

  core::Transfer wrong = kbd.transfer("", 0);
  wrong.Password = "not-the-password";
  core::Status st = connectOnce(wrong, session, logged);
  ASSERT_FALSE(st.isOk());
  // The method in brackets is the one that was tried, here keyboard-interactive and not password.
  EXPECT_EQ(logged, "Error unable to connect to [" + address(kbd) +
                        "]: authentication failed (keyboard-interactive)");

  core::Transfer empty = kbd.transfer("", 0);
  empty.Password = "";
  // An empty password must fail by this route too; the wording is left open.
  EXPECT_FALSE(connectOnce(empty, session, logged).isOk());
}

TEST_F(SessionTest, ServerWithOnlyAnRsaHostKeyConnects) {
  // OpenSSH no longer signs with SHA-1 "ssh-rsa"; the client must offer
  // "rsa-sha2-256" or "rsa-sha2-512" for an RSA-only server.
  qbx::test::TestSshd rsa(qbx::test::SshdVariant::Standard, "rsa");
  QBX_START_SSHD(rsa);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(rsa.transfer("", 0), session, logged).isOk()) << logged;
  std::vector<core::RemoteEntry> entries;
  EXPECT_TRUE(session->sftp().readDir(rsa.remoteDir(), entries).isOk());
  session.reset();
  // The recorded key is accepted on the next connection.
  EXPECT_TRUE(connectOnce(rsa.transfer("", 0), session, logged).isOk()) << logged;
}

TEST_F(SessionTest, FirstConnectionRecordsTheHostKey) {
  // Makes sure that this really is a first connection; an existing entry would make the checks
  // below pass without anything being recorded.
  ASSERT_FALSE(fs::exists(opts_.knownHostsPath));
  ConnectionOutcome o = core::tryConnection(server_->host(), server_->user(), server_->password(),
                                            ".", server_->port(), opts_);
  ASSERT_EQ(o.title, "Connected") << o.text;
  std::ifstream in(opts_.knownHostsPath);
  std::string name, type;
  in >> name >> type;
  // The server does not run on port 22, so the name is in the bracketed form with its port.
  EXPECT_EQ(name, "[" + server_->host() + "]:" + std::to_string(server_->port()));
  EXPECT_EQ(type, "ssh-ed25519");
  // The key the test accepted serves the runs.
  std::unique_ptr<core::Session> session;
  std::string logged;
  EXPECT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
}

TEST_F(SessionTest, UnwritableKnownHostFileRefusesTheConnection) {
  std::ofstream(dir_ / "blocker") << "x";
  // The parent of the path is a plain file, so the key can not be saved. The login data is right,
  // which leaves the failed recording as the reason for the refusal.
  opts_.knownHostsPath = (dir_ / "blocker" / "known_hosts").string();
  std::unique_ptr<core::Session> session;
  std::string logged;
  core::Status st = connectOnce(server_->transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(logged.rfind("Error unable to connect to [" + address(*server_) + "]: ", 0), 0u);
  EXPECT_NE(logged.find("not trusted"), std::string::npos) << logged;
}

// Holds the host key types before and after the server's restart; equal types still mean a new
// key.
struct KeyChange {
  const char* name;
  const char* firstType;
  const char* secondType;
};

class HostKeyChange : public SessionTest, public ::testing::WithParamInterface<KeyChange> {};

TEST_P(HostKeyChange, IsRefusedForRunsAndTests) {
  const KeyChange& c = GetParam();
  qbx::test::TestSshd server(qbx::test::SshdVariant::Standard, c.firstType);
  QBX_START_SSHD(server);
  std::unique_ptr<core::Session> session;
  std::string logged;
  // The first connection puts the original key on record.
  ASSERT_TRUE(connectOnce(server.transfer("", 0), session, logged).isOk()) << logged;
  session.reset();
  // Must be read before the restart, because hostKeyLine() gives the key the server has at that
  // moment.
  const std::string recorded = serverFingerprint(server);

  std::string why;
  ASSERT_TRUE(server.restartWithNewHostKey(why, c.secondType)) << why;
  const std::string presented = serverFingerprint(server);
  // Were the key still the same, the refusals expected below would have no cause.
  ASSERT_NE(recorded, presented);

  core::Status st = connectOnce(server.transfer("", 0), session, logged);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(logged, "Error unable to connect to [" + address(server) + "]: " + st.message());
  EXPECT_NE(st.message().find("has changed"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(address(server)), std::string::npos);
  // Both fingerprints have to be in the message, so that the user can compare the old key with the
  // new one.
  EXPECT_NE(st.message().find(recorded), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(presented), std::string::npos) << st.message();

  ConnectionOutcome o = core::tryConnection(server.host(), server.user(), server.password(), ".",
                                            server.port(), opts_);
  EXPECT_EQ(o.title, "Error");
  EXPECT_EQ(o.text, "Unable to connect to [" + address(server) + "]: " + st.message());

  // Nothing was learnt from the refused server.
  std::ifstream in(opts_.knownHostsPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One newline means one entry: the two refused attempts neither added the new key nor removed
  // the old one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// When the type changes there is no recorded key of the new type. A check that looked only at that
// type would take the server for a new one, so both directions are covered.
INSTANTIATE_TEST_SUITE_P(Keys, HostKeyChange,
                         ::testing::Values(KeyChange{"SameType", "ed25519", "ed25519"},
                                           KeyChange{"OtherType", "ed25519", "ecdsa"},
                                           KeyChange{"EcdsaToEd25519", "ecdsa", "ed25519"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AnotherPortIsASeparateEntry) {
  qbx::test::TestSshd other;
  QBX_START_SSHD(other);
  std::unique_ptr<core::Session> session;
  std::string logged;
  ASSERT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
  // The host is the same and only the port differs. If entries went by host alone, this key would
  // be refused as a change of the first.
  ASSERT_TRUE(connectOnce(other.transfer("", 0), session, logged).isOk()) << logged;
  session.reset();
  std::vector<core::HostKey> a, b;
  // Reads the file back through the store, so what is checked is the lookup by port and not the
  // text of the lines.
  core::KnownHosts kh(opts_.knownHostsPath);
  ASSERT_TRUE(kh.recorded(server_->host(), server_->port(), a).isOk());
  ASSERT_TRUE(kh.recorded(other.host(), other.port(), b).isOk());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].blob, b[0].blob);
}

// Describes an entry in a form that KnownHosts does not write in these tests: hashed, with a
// pattern, or with several names on one line.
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
    if (auto at = hosts.find("%s"); at != std::string::npos) hosts.replace(at, 2, name);
    // Opening truncates the file, so a second call replaces the first entry. The stream is closed
    // before ssh-keygen or the store opens the file.
    std::ofstream(opts_.knownHostsPath) << hosts << " " << key << "\n";
    if (!GetParam().hashed) return;
    // Hashes the names in place. ssh-keygen keeps the plain file beside it with ".old" added, and
    // TearDown() removes that with the folder.
    const std::string cmd = "ssh-keygen -q -H -f '" + opts_.knownHostsPath + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(opts_.knownHostsPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Proves that the hashing took effect; with the address still readable the case would only
    // repeat a plain entry.
    ASSERT_EQ(text.find(server_->host()), std::string::npos) << text;
  }
};

// A recorded key that the file names by hash or by pattern is the server's
// key: another key is refused before authentication, so the password never
// reaches that server; the server's own key under the same entry is accepted.
TEST_P(KnownHostsForms, AnotherKeyIsRefusedBeforeThePasswordIsSent) {
  // Only the hashed cases need the tool. Without it they fail in CI, where a skip could go
  // unnoticed, and are skipped elsewhere.
  if (GetParam().hashed && std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    if (qbx::test::inCi()) FAIL() << "ssh-keygen is missing";
    GTEST_SKIP() << "ssh-keygen is missing";
  }
  // A valid ed25519 key that is not the server's.
  writeEntry("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOhLEuQg6HCJKISoNxW0XKktVKW8m2ptCuf26NM3+imU");
  // The server is shared by the suite and earlier tests have logged in to it, so only the
  // difference from this number counts.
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
  // Covers both refused attempts, the run and the connection test: neither got as far as offering
  // the password.
  EXPECT_EQ(server_->passwordAttempts(), attempts) << "the password was offered";

  std::istringstream own(server_->hostKeyLine());
  std::string type, base64;
  own >> type >> base64;
  // Puts the server's own key under the same host field, so the key is the only thing that changes
  // between refusal and success.
  writeEntry(type + " " + base64);
  EXPECT_TRUE(connectOnce(server_->transfer("", 0), session, logged).isOk()) << logged;
  // Exactly one more login. It also shows that the counter does move, which gives the unchanged
  // number above its meaning.
  EXPECT_EQ(server_->passwordAttempts(), attempts + 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, KnownHostsForms,
                         ::testing::Values(ForeignEntry{"HashedName", true, "%s"},
                                           ForeignEntry{"HashedList", true, "other.test,%s"},
                                           ForeignEntry{"AnyPort", false, "[127.0.0.1]:*"},
                                           ForeignEntry{"Star", false, "*"},
                                           ForeignEntry{"ListOfNames", false, "other.test,%s"},
                                           ForeignEntry{"NegatedOtherName", false,
                                                        "*,!other.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
