// SPDX-License-Identifier: MIT
#pragma once

// One SSH-2 connection with an SFTP session on it (libssh2), made for a run's
// setup (`connect`) or for the editor's connection test (`tryConnection`).
//
// The server address is "%s:%d" from the server name (used unchanged) and the
// port. The host key is checked against the known-host file of
// `ConnectOptions::knownHostsPath`; a key the file does not vouch for is put
// to `ConnectOptions::hostKeyDecision` (runs: trust on first use, a changed
// key refused before authentication). Authentication asks "none" first, then
// offers the key of the setup's key file when it names one (see key_file.h;
// the password is then that key's passphrase and is never sent), then the
// keys of the user's SSH agent where one is reachable (see agent.h), then
// "password" with the setup's password when it is not empty and no key file
// is named, or, when the server does not take "password", one round of
// "keyboard-interactive" answered with that password. A key file that cannot
// be read or opened ends the login with a text that names it and says why.
// Nothing of the user's own SSH configuration or known-host files is read.
// Error texts never contain the password.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "run/activity_log.h"
#include "setup/transfer.h"
#include "transfer/sftp_client.h"

namespace core {

// A host key that the known-host file does not vouch for: met for the first
// time (`recordedFingerprint` empty) or other than the one recorded.
struct HostKeyQuestion {
  std::string host;
  int port = 0;
  std::string keyType;              // of the presented key: "ssh-ed25519", ...
  std::string fingerprint;          // of the presented key, "SHA256:..."
  std::string recordedKeyType;      // empty for a first connection
  std::string recordedFingerprint;  // empty for a first connection
};

// Trust: record a first key and go on (for a changed key it counts as Refuse).
// Refuse: end the connection; nothing is recorded.
// Replace: put the presented key in place of the recorded one (a first key is
// recorded); the connection still fails, so that a replaced key is used only
// by the next connection, after the user asked for it twice.
enum class HostKeyDecision { Trust, Refuse, Replace };

// Called on the connecting thread during the handshake; may block while it
// asks the user.
using HostKeyHook = std::function<HostKeyDecision(const HostKeyQuestion&)>;

// The runs' answer: trust a first key, refuse a changed one.
HostKeyDecision runHostKeyDecision(const HostKeyQuestion& question);

struct ConnectOptions {
  std::string knownHostsPath;                        // normally knownHostsPath() of the app folder
  HostKeyHook hostKeyDecision = runHostKeyDecision;  // empty: runHostKeyDecision
  std::chrono::seconds connectTimeout{30};           // TCP connect, then each step of the handshake
  // A transfer call fails once neither SFTP data nor an answer to a
  // keepalive came for this long: a server busy with a long request (a
  // flush to a slow disk) still answers keepalives, a dead one does not.
  std::chrono::seconds idleTimeout{60};
  // How long the SSH agent may take over each answer before the password
  // is tried instead: an agent that waits for a confirmation or a PIN
  // nobody gives must not hold an unattended run.
  std::chrono::milliseconds agentTimeout{std::chrono::seconds{10}};
  // True once the user asked the run to stop. Looked at while the session
  // waits for the agent (which is then given up) and for a server that
  // sends nothing (whose answers are then abandoned, see
  // sftp::Client::stopWhen). Empty: never.
  std::function<bool()> stopRequested;
  // A large file moves over several SFTP channels only on a connection whose
  // round trip is at least this; nearer, one channel's window is no limit.
  std::chrono::milliseconds spreadFromRoundTrip{10};
};

// An open session. The owner uses it from one thread at a time.
class Session {
 public:
  virtual ~Session() = default;  // closes
  virtual SftpClient& sftp() = 0;
  // Ends the SSH connection, then the SFTP client, ignoring their errors.
  // Never waits for an unresponsive server. Idempotent; sftp() must not be used
  // afterwards, and files opened through it must be destroyed before.
  virtual void close() = 0;
};

// Makes libssh2 ready. Call once at start-up before any thread connects;
// further calls do nothing. connect() and tryConnection() call it as well.
void initSsh();

// Opens a session for `tr`. On failure `out` is null, nothing is left open, one
// line has been logged ("Error unable to connect to [%s]: %v" or "Error unable
// to start sftp subsystem: %v") and the error is given back. A host key met
// for the first time and recorded gets a line of its own, first, whatever the
// outcome: "<Name>: recorded the new host key of [%s]: <type> SHA256:...". An SSH agent
// that was given up (no answer within ConnectOptions::agentTimeout, an
// answer too long, cut off or unreadable) gets a line of its own ahead of
// any other, whatever the outcome. A setup whose stored password did not
// open (tr.passwordError) is not dialled: its line gives that error. A sealed
// password (tr.sealedPassword) is taken out for the login alone; that copy,
// and every block libssh2 frees while logging in, is wiped.
// Files written over the session that the server will not flush to its disk
// get one line per session, "<Name>: the server offers no flush to disk; ..."
// or "<Name>: the server refuses to flush to disk; ...", logged to `log`,
// which must outlive the session.
Status connect(const Transfer& tr, const ConnectOptions& opts, ActivityLog& log,
               std::unique_ptr<Session>& out);

// Whether the known-host file holds, for the question's address, the key
// the question was about (false when the file cannot be read).
bool holdsHostKey(const std::string& knownHostsPath, const HostKeyQuestion& question);

// The outcome of the connection test, for the window to show in a box with no
// owner.
struct ConnectionOutcome {
  std::string title;
  std::string text;
  enum class Icon { Information, Error } icon = Icon::Error;
};

// The editor's connection test with the values typed in the dialog: connect,
// open SFTP, list `remoteDir`, close everything. Blocks until it is over. A key
// accepted here is recorded for the runs as well. `keyFile`, when not empty,
// is the private key file to log in with; `password` is then its passphrase.
ConnectionOutcome tryConnection(const std::string& server, const std::string& login,
                                const std::string& password, const std::string& remoteDir, int port,
                                const ConnectOptions& opts, const std::string& keyFile = {});

}  // namespace core
