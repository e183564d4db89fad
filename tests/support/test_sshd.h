// SPDX-License-Identifier: MIT
#pragma once

// A private OpenSSH sshd for tests, started on a free loopback port by
// tests/support/sshd.sh (run as root: the script makes host keys on the fly,
// creates the test user "qbxtest" with a random password when missing, and
// the scratch folders). Link the target `qbx_test_sshd`.
//
//   #include "support/test_sshd.h"
//
//   TEST(Upload, MovesFiles) {
//     qbx::test::TestSshd server;                 // Standard variant
//     QBX_START_SSHD(server);                     // FAIL in CI, skip elsewhere
//     core::Transfer tr = server.transfer(localDir, 0);  // server, port, login, password,
//     RemoteDir
//     // server.remoteDir() is an empty folder owned by the test user; it lies
//     // on this machine, so tests may look at it with std::filesystem.
//   }
//
// One server per test suite is cheaper: keep a `static std::unique_ptr<TestSshd>`
// and start it in SetUpTestSuite(); call QBX_START_SSHD in SetUp() so that each
// test fails or skips with the reason. The server stops (by its PID) when the
// object is destroyed; its state folder and remote folder are removed then.
//
// Variants:
//   Standard                 password and keyboard-interactive, sftp (internal-sftp)
//   NoSftp                   logins work, but no "sftp" subsystem
//   KeyboardInteractiveOnly  "password" refused; keyboard-interactive through PAM
//   NoFsync                  sftp that refuses every fsync@openssh.com request
//   PublicKey                Standard, and "publickey" for keys given to authorizeKey()
//   OneSession               Standard, but one session channel per connection (MaxSessions 1)
//   AesCtrHmac, AesCtrEtm, Aes256Gcm, ChaCha20
//                            Standard with one cipher: aes128-ctr with hmac-sha2-256,
//                            aes256-ctr with hmac-sha2-512-etm, aes256-gcm,
//                            chacha20-poly1305
// pauseConnections() freezes the server's side of open connections;
// pauseSftp() freezes only their SFTP sessions.
// restartWithNewHostKey() restarts the same variant on the same port with a
// freshly made host key (optionally of another type), for known-host tests.

#include <string>

#include "setup/transfer.h"

namespace qbx::test {

enum class SshdVariant {
  Standard,
  NoSftp,
  KeyboardInteractiveOnly,
  NoFsync,
  PublicKey,
  OneSession,
  AesCtrHmac,
  AesCtrEtm,
  Aes256Gcm,
  ChaCha20
};

// True when the environment says CI=true: missing prerequisites are failures.
bool inCi();

class TestSshd {
 public:
  // `hostKeyType` is an ssh-keygen -t value: "ed25519", "ecdsa" or "rsa".
  explicit TestSshd(SshdVariant variant = SshdVariant::Standard,
                    std::string hostKeyType = "ed25519");
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // Starts the server and waits until it accepts connections. Starting a
  // running server does nothing. On failure `why` says what is missing.
  bool start(std::string& why);
  // Stops and starts again on the same port with a new host key.
  bool restartWithNewHostKey(std::string& why, const std::string& hostKeyType = "");
  // Stops the server by its PID and waits for it. Idempotent.
  void stop();
  bool running() const { return pid_ > 0; }

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Absolute path of an empty folder owned by the test user, unique to this
  // server object; made by start(), removed by the destructor.
  const std::string& remoteDir() const { return remoteDir_; }
  // Makes `remoteDir()/name` (owned by the test user) and gives its path.
  std::string makeRemoteDir(const std::string& name) const;
  // Gives a local path to the test user (for files a test puts into remoteDir()).
  void chownToUser(const std::string& path) const;
  // The server's public host key as OpenSSH writes it ("ssh-ed25519 AAAA... comment").
  std::string hostKeyLine() const;
  // The line a run logs for its setup `setupName` when it records the
  // server's host key (a first connection, with a fresh known-host file).
  std::string recordedKeyLine(const std::string& setupName) const;
  // Records the server's host key in the known-host file `path`, as a first
  // connection does: for tests of what comes after it, whose logs then hold
  // no line of a newly recorded key. `port` 0 is the server's own; another
  // is that of a proxy in front of it.
  bool recordHostKey(const std::string& path, int port = 0) const;
  // How many logins with a password (accepted or failed, by "password" or
  // "keyboard-interactive") the server has logged since it last started: a
  // test that must not offer the password checks that this does not grow.
  int passwordAttempts() const;
  // How many SFTP channels (subsystem requests) the server has logged since
  // it last started.
  int sftpSessions() const;
  // PublicKey variant: lets the public key `line` ("ssh-ed25519 AAAA... c") in
  // as the test user. False when the server's key list cannot be written.
  bool authorizeKey(const std::string& line) const;
  // Freezes (true) or thaws (false) every connection the server is serving,
  // so that the server stops answering without closing anything: for
  // time-limit tests. The listener itself keeps running.
  void pauseConnections(bool pause) const;
  // Freezes (true) or thaws (false) only the processes serving the SFTP
  // sessions, while the connections' processes go on answering (keepalives
  // among them): a server busy with a long request, for time-limit tests.
  void pauseSftp(bool pause) const;
  // Kills (SIGKILL) every process serving a connection, as a server that
  // crashes mid-transfer; the listener keeps running.
  void killConnections() const;
  // A setup for this server: Server, Port, LoginName, Password, RemoteDir
  // (remoteDir()), LocalDir and Direction as given, a fixed TrID and Name.
  core::Transfer transfer(const std::string& localDir, int direction) const;

 private:
  bool readState(std::string& why);

  SshdVariant variant_;
  std::string keyType_;
  std::string stateDir_;  // the script's state folder (config, keys, pid, log)
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int pid_ = 0;
  std::string user_;
  std::string password_;
  std::string remoteDir_;
};

}  // namespace qbx::test

// Starts `server` or ends the current test: a failure in CI, a skip elsewhere.
// Use in a TEST body or SetUp().
#define QBX_START_SSHD(server)                                \
  do {                                                        \
    std::string qbxWhy_;                                      \
    if (!(server).start(qbxWhy_)) {                           \
      if (::qbx::test::inCi()) {                              \
        FAIL() << "test sshd: " << qbxWhy_;                   \
      } else {                                                \
        GTEST_SKIP() << "test sshd unavailable: " << qbxWhy_; \
      }                                                       \
    }                                                         \
  } while (0)
