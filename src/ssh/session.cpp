// SPDX-License-Identifier: MIT
#include "ssh/session.h"

#include <libssh2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/secret_memory.h"
#include "platform/tcp_connect.h"
#include "sftp/channel_transport.h"
#include "sftp/client.h"
#include "ssh/agent.h"
#include "ssh/hang_up.h"
#include "ssh/key_file.h"
#include "ssh/known_hosts.h"
#include "ssh/login_memory.h"
#include "ssh/pipelined_sftp_client.h"

namespace core {

HostKeyDecision runHostKeyDecision(const HostKeyQuestion& question) {
  return question.recordedFingerprint.empty() ? HostKeyDecision::Trust : HostKeyDecision::Refuse;
}

void initSsh() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

namespace {

enum class Stage { Dial, Sftp };

std::string seconds(std::chrono::seconds s) {
  return std::to_string(s.count()) + " seconds";
}

// The last libssh2 error of `session` in plain words.
std::string lastError(LIBSSH2_SESSION* session, std::chrono::seconds limit) {
  char* msg = nullptr;
  int code = libssh2_session_last_error(session, &msg, nullptr, 0);
  if (code == LIBSSH2_ERROR_TIMEOUT) return "no answer from the server within " + seconds(limit);
  if (code == LIBSSH2_ERROR_SOCKET_DISCONNECT || code == LIBSSH2_ERROR_SOCKET_RECV ||
      code == LIBSSH2_ERROR_BANNER_RECV)
    return "the server closed the connection";
  if (msg != nullptr && *msg != '\0') {
    std::string text = msg;
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
  }
  return "libssh2 error " + std::to_string(code);
}

// Seconds between keepalives: four within the idle limit, so that one lost
// or late answer does not make a busy server look dead.
unsigned keepaliveInterval(std::chrono::seconds idle) {
  return static_cast<unsigned>(std::max<std::chrono::seconds::rep>(idle.count() / 4, 1));
}

bool offers(const std::string& methods, const std::string& method) {
  return ("," + methods + ",").find("," + method + ",") != std::string::npos;
}

// One round of keyboard-interactive answers, each the password. A second
// round gets empty answers and is remembered, so a server asking for more
// (a one-time code, a new password) fails the login instead of getting the
// password again.
struct KbdintAnswers {
  const std::string* password = nullptr;
  int rounds = 0;
  bool askedAgain = false;
};

void answerPrompts(const char*, int, const char*, int, int numPrompts,
                   const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                   LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  auto* state = static_cast<SessionAbstract*>(*abstract);
  auto* answers = state != nullptr ? static_cast<KbdintAnswers*>(state->login) : nullptr;
  if (numPrompts <= 0) return;
  bool give = answers != nullptr && answers->rounds == 0;
  if (answers != nullptr) {
    if (answers->rounds > 0) answers->askedAgain = true;
    ++answers->rounds;
  }
  for (int i = 0; i < numPrompts; ++i) {
    // Straight from the password into a block of libssh2's allocator, which
    // frees it (wiped, while logging in); no other copy is made.
    const std::size_t size = give ? answers->password->size() : 0;
    responses[i].text = static_cast<char*>(sessionAlloc(size + 1, abstract));
    if (responses[i].text == nullptr) {
      responses[i].length = 0;
      continue;
    }
    if (size > 0) std::memcpy(responses[i].text, answers->password->data(), size);
    responses[i].text[size] = '\0';
    responses[i].length = static_cast<unsigned int>(size);
  }
}

// The socket, the libssh2 session and the SFTP client of one connection.
class Libssh2Session : public Session {
 public:
  ~Libssh2Session() override { close(); }

  SftpClient& sftp() override { return *client_; }

  void close() override {
    if (session_ == nullptr) {
      sock_.reset();
      return;
    }
    (void)hangUp(session_, sock_, [this] { client_.reset(); });
    session_ = nullptr;
  }

  TcpSocket sock_;
  LIBSSH2_SESSION* session_ = nullptr;
  std::unique_ptr<PipelinedSftpClient> client_;
  KbdintAnswers answers_;
  SessionAbstract abstract_{false, &answers_};  // libssh2's, for the allocator and answerPrompts
};

constexpr const char* kCipherPreference =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
    "chacha20-poly1305@openssh.com";

// TCP connect and SSH handshake, asking for the host-key methods `pref`
// when it is not empty. `noCommonMethod` tells that the server and we found
// no algorithms in common (with `pref`: no host key of the asked types).
Status handshake(const std::string& host, int port, const std::string& pref,
                 const ConnectOptions& opts, std::unique_ptr<Libssh2Session>& out,
                 bool& noCommonMethod) {
  noCommonMethod = false;
  auto s = std::make_unique<Libssh2Session>();
  if (Status st = tcpConnect(host, port, opts.connectTimeout, s->sock_); !st.isOk()) return st;
  s->session_ =
      libssh2_session_init_ex(&sessionAlloc, &sessionFree, &sessionRealloc, &s->abstract_);
  if (s->session_ == nullptr) return Status::error("out of memory");
  libssh2_session_set_blocking(s->session_, 1);
  libssh2_session_set_timeout(
      s->session_, static_cast<long>(std::chrono::milliseconds(opts.connectTimeout).count()));
  // AES first: OpenSSL runs it on the processor's AES instructions, while
  // libssh2's own ChaCha20-Poly1305, its default, costs several times as
  // much per byte and bounds a transfer on a fast link. The rest stay
  // offered, for servers without AES.
  for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
    (void)libssh2_session_method_pref(s->session_, method, kCipherPreference);
  }
  if (!pref.empty() &&
      libssh2_session_method_pref(s->session_, LIBSSH2_METHOD_HOSTKEY, pref.c_str()) != 0) {
    return Status::error("cannot ask the server for a host key of the recorded type (" + pref +
                         ")");
  }
  if (libssh2_session_handshake(s->session_, static_cast<libssh2_socket_t>(s->sock_.get())) != 0) {
    noCommonMethod = libssh2_session_last_errno(s->session_) == LIBSSH2_ERROR_KEX_FAILURE;
    return Status::error("SSH handshake failed: " + lastError(s->session_, opts.connectTimeout));
  }
  out = std::move(s);
  return Status::ok();
}

Status presentedKey(LIBSSH2_SESSION* session, HostKey& out) {
  std::size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(session, &len, &type);
  if (key == nullptr || len == 0) return Status::error("the server presented no host key");
  out.blob.assign(key, len);
  out.algorithm.clear();
  if (len >= 4) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(key[i]);
    if (n <= len - 4) out.algorithm.assign(key + 4, n);
  }
  return Status::ok();
}

// What a connection has to say besides its outcome, for the run's log.
struct ConnectNotes {
  std::string agentTrouble;  // why the agent was given up, if it was
  // Told "<type> SHA256:..." of a host key met first, as soon as it is
  // recorded (before the login, which may wait long for an agent). May be
  // empty.
  std::function<void(const std::string&)> keyRecorded;
};

// The methods in order: the key file (`password` is then its passphrase and
// never goes to the server), the agent, the password.
Status authenticate(Libssh2Session& s, const std::string& user, const std::string& password,
                    const std::string& keyFile, const ConnectOptions& opts, ConnectNotes& notes) {
  LIBSSH2_SESSION* session = s.session_;
  const char* list =
      libssh2_userauth_list(session, user.data(), static_cast<unsigned int>(user.size()));
  if (list == nullptr) {
    if (libssh2_userauth_authenticated(session)) return Status::ok();  // "none" let us in
    return Status::error("authentication failed: " + lastError(session, opts.connectTimeout));
  }
  const std::string methods = list;
  std::string keyFileRefused;
  if (!keyFile.empty()) {
    if (!offers(methods, "publickey")) {
      return Status::error("authentication failed: the server takes no keys (" + methods +
                           "), and the password field holds the passphrase of the key file '" +
                           keyFile + "'");
    }
    const KeyFileLogin key = keyFileLogin(session, user, keyFile, password);
    switch (key.outcome) {
      case KeyFileLogin::Outcome::LoggedIn:
        return Status::ok();
      case KeyFileLogin::Outcome::Unusable:
        return Status::error("authentication failed: " + key.problem);
      case KeyFileLogin::Outcome::Failed:
        return Status::error("authentication failed: " + lastError(session, opts.connectTimeout));
      case KeyFileLogin::Outcome::Refused:
        keyFileRefused = key.problem;
        break;
    }
  }
  int agentKeys = 0;
  if (offers(methods, "publickey")) {
    const AgentLogin agent = agentLogin(session, user, opts.agentTimeout, opts.stopRequested);
    if (agent.loggedIn) return Status::ok();
    agentKeys = agent.triedKeys;
    notes.agentTrouble = agent.trouble;
  }
  if (!keyFileRefused.empty()) {
    return Status::error("authentication failed: " + keyFileRefused +
                         (agentKeys > 0 ? " (nor the SSH agent's keys)" : ""));
  }
  if (password.empty()) {
    return Status::error("authentication failed: the server requires authentication (" + methods +
                         ") and no password is set" +
                         (agentKeys > 0 ? " (the SSH agent's keys were not accepted)" : ""));
  }
  if (offers(methods, "password")) {
    int rc = libssh2_userauth_password_ex(session, user.data(),
                                          static_cast<unsigned int>(user.size()), password.data(),
                                          static_cast<unsigned int>(password.size()), nullptr);
    if (rc == 0) return Status::ok();
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED)
      return Status::error("authentication failed (password)");
    if (rc == LIBSSH2_ERROR_PASSWORD_EXPIRED)
      return Status::error("authentication failed: the password has expired");
    return Status::error("authentication failed: " + lastError(session, opts.connectTimeout));
  }
  if (offers(methods, "keyboard-interactive")) {
    s.answers_ = KbdintAnswers{&password, 0, false};
    int rc = libssh2_userauth_keyboard_interactive_ex(
        session, user.data(), static_cast<unsigned int>(user.size()), &answerPrompts);
    bool again = s.answers_.askedAgain;
    s.answers_ = KbdintAnswers{};
    if (rc == 0 && !again) return Status::ok();
    if (rc == 0 || rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
      return Status::error(again ? "authentication failed (keyboard-interactive: the server "
                                   "asked for more than the password)"
                                 : "authentication failed (keyboard-interactive)");
    }
    return Status::error("authentication failed: " + lastError(session, opts.connectTimeout));
  }
  return Status::error("authentication failed: the server offers no method this program can use (" +
                       methods + ")");
}

// Accepts `key` when the known-host file holds it for host:port; otherwise
// asks the hook and records, refuses or replaces as it answers. A first key
// that was recorded is named in `recordedKey` ("<type> SHA256:...").
Status settleHostKey(const KnownHosts& known, const std::string& host, int port, const HostKey& key,
                     const ConnectOptions& opts, std::string& recordedKey) {
  std::vector<HostKey> recorded;
  if (!known.recorded(host, port, recorded).isOk()) return known.check(host, port, key);
  for (const HostKey& r : recorded) {
    if (r.blob == key.blob) return Status::ok();
  }
  HostKeyQuestion question{host, port, key.algorithm, fingerprintSha256(key.blob), "", ""};
  if (!recorded.empty()) {
    const HostKey* same = &recorded.front();
    for (const HostKey& r : recorded) {
      if (r.algorithm == key.algorithm) same = &r;
    }
    question.recordedKeyType = same->algorithm;
    question.recordedFingerprint = fingerprintSha256(same->blob);
  }
  const HostKeyDecision decision =
      opts.hostKeyDecision ? opts.hostKeyDecision(question) : runHostKeyDecision(question);
  const std::string address = host + ":" + std::to_string(port);
  const std::string presented = key.algorithm + " key " + question.fingerprint;
  if (recorded.empty()) {
    if (decision == HostKeyDecision::Refuse) {
      return Status::error("the host key of " + address + " (" + presented +
                           ") was not trusted; connection refused, nothing recorded");
    }
    Status st = known.check(host, port, key);  // records it
    if (st.isOk()) recordedKey = key.algorithm + " " + question.fingerprint;
    return st;
  }
  if (decision != HostKeyDecision::Replace) return known.check(host, port, key);  // refuses it
  if (Status st = known.replace(host, port, key); !st.isOk()) return st;
  return Status::error("the host key of " + address + " has changed; as asked, the " + presented +
                       " is now recorded in place of the " + question.recordedKeyType + " key " +
                       question.recordedFingerprint + ": connect again to use it");
}

// Everything of a connection up to a ready SFTP client. On failure nothing
// is left open and `failedAt` names the step.
Status openSession(const std::string& host, int port, const std::string& user,
                   const std::string& password, const std::string& keyFile,
                   const ConnectOptions& opts, std::unique_ptr<Libssh2Session>& out,
                   Stage& failedAt, ConnectNotes& notes) {
  initSsh();
  out.reset();
  notes.agentTrouble.clear();
  failedAt = Stage::Dial;
  const std::string address = host + ":" + std::to_string(port);
  if (opts.knownHostsPath.empty()) return Status::error("no known-host file is set");
  KnownHosts known(opts.knownHostsPath);
  std::vector<HostKey> recorded;
  if (Status st = known.recorded(host, port, recorded); !st.isOk()) return st;
  const std::string pref = KnownHosts::methodPreference(recorded);

  std::unique_ptr<Libssh2Session> s;
  bool noCommonMethod = false;
  Status st = handshake(host, port, pref, opts, s, noCommonMethod);
  if (!st.isOk() && !pref.empty() && noCommonMethod) {
    // The server no longer offers a key of the recorded type. Ask again
    // without preference only to name the key it offers instead.
    std::unique_ptr<Libssh2Session> probe;
    if (handshake(host, port, "", opts, probe, noCommonMethod).isOk()) {
      HostKey key;
      if (presentedKey(probe->session_, key).isOk()) {
        std::string recordedKey;
        Status verdict = settleHostKey(known, host, port, key, opts, recordedKey);
        if (!verdict.isOk()) return verdict;
      }
    }
    return st;
  }
  if (!st.isOk()) return st;

  HostKey key;
  if (st = presentedKey(s->session_, key); !st.isOk()) return st;
  std::string recordedKey;
  st = settleHostKey(known, host, port, key, opts, recordedKey);
  if (!recordedKey.empty() && notes.keyRecorded) notes.keyRecorded(recordedKey);
  if (!st.isOk()) return st;
  s->abstract_.wipeFrees = true;
  st = authenticate(*s, user, password, keyFile, opts, notes);
  s->abstract_.wipeFrees = false;
  if (!st.isOk()) return st;

  failedAt = Stage::Sftp;
  std::unique_ptr<sftp::ChannelTransport> channel;
  if (sftp::Status cst =
          sftp::ChannelTransport::open(s->session_, s->sock_.get(), kChannelWindow, channel);
      !cst.isOk()) {
    return Status::error(cst.reason());
  }
  // From here the session is non-blocking: the SFTP client's own loop keeps
  // the idle limit. Keepalives (with a reply asked) go out while it waits,
  // several within the limit, so that a server busy with a long request is
  // told from a dead one.
  libssh2_keepalive_config(s->session_, 1, keepaliveInterval(opts.idleTimeout));
  auto client = std::make_unique<sftp::Client>(std::move(channel), opts.idleTimeout);
  client->stopWhen(opts.stopRequested);
  if (sftp::Status cst = client->start(); !cst.isOk()) return Status::error(cst.reason());
  // More channels on the same connection, for large files: opened beside
  // the first without blocking, so that it keeps moving meanwhile.
  ChannelOpener more = [session = s->session_, socket = s->sock_.get(), idle = opts.idleTimeout,
                        stop = opts.stopRequested](const std::function<void()>& meanwhile,
                                                   std::unique_ptr<sftp::Client>& out) {
    std::unique_ptr<sftp::ChannelTransport> channel;
    if (!sftp::ChannelTransport::openBeside(session, socket, kChannelWindow, idle, meanwhile,
                                            channel)
             .isOk())
      return false;
    out = std::make_unique<sftp::Client>(std::move(channel), idle);
    out->stopWhen(stop);
    return true;
  };
  s->client_ = std::make_unique<PipelinedSftpClient>(std::move(client), std::move(more),
                                                     opts.spreadFromRoundTrip);
  out = std::move(s);
  return Status::ok();
}

}  // namespace

Status connect(const Transfer& tr, const ConnectOptions& opts, ActivityLog& log,
               std::unique_ptr<Session>& out) {
  out.reset();
  std::unique_ptr<Libssh2Session> s;
  Stage failedAt = Stage::Dial;
  ConnectNotes notes;
  notes.keyRecorded = [&log, &tr](const std::string& key) {
    log.log(tr.Name + ": recorded the new host key of [" + tr.Server + ":" +
            std::to_string(tr.Port) + "]: " + key);
  };
  // A password that did not open is not replaced by none: the server would
  // only say "authentication failed", and the user would not learn why.
  // A sealed password is taken out for this login only.
  std::string revealed;
  if (tr.sealedPassword) tr.sealedPassword->reveal(revealed);
  const bool noPassword = tr.sealedPassword ? revealed.empty() : tr.Password.empty();
  Status st = tr.passwordError.empty() ? openSession(tr.Server, tr.Port, tr.LoginName,
                                                     tr.sealedPassword ? revealed : tr.Password,
                                                     tr.KeyFile, opts, s, failedAt, notes)
                                       : Status::error(tr.passwordError);
  platform::wipe(revealed);
  if (!notes.agentTrouble.empty()) {
    log.log(tr.Name + ": the SSH agent " + notes.agentTrouble +
            (!tr.KeyFile.empty() || noPassword ? "; no password to try instead"
                                               : "; trying the password"));
  }
  if (!st.isOk()) {
    if (failedAt == Stage::Dial) {
      log.log("Error unable to connect to [" + tr.Server + ":" + std::to_string(tr.Port) +
              "]: " + st.message());
    } else {
      log.log("Error unable to start sftp subsystem: " + st.message());
    }
    return st;
  }
  // Written copies are the user's only ones once their sources go: a run
  // says once per connection when the server cannot promise them its disk.
  s->client_->onFlushMissing([&log, name = tr.Name](FlushMissing why) {
    log.log(name + (why == FlushMissing::NotOffered
                        ? ": the server offers no flush to disk; a copy there may be lost if the "
                          "server crashes"
                        : ": the server refuses to flush to disk; a copy there may be lost if the "
                          "server crashes"));
  });
  out = std::move(s);
  return Status::ok();
}

bool holdsHostKey(const std::string& knownHostsPath, const HostKeyQuestion& question) {
  std::vector<HostKey> recorded;
  if (!KnownHosts(knownHostsPath).recorded(question.host, question.port, recorded).isOk()) {
    return false;
  }
  return std::any_of(recorded.begin(), recorded.end(), [&](const HostKey& k) {
    return fingerprintSha256(k.blob) == question.fingerprint;
  });
}

ConnectionOutcome tryConnection(const std::string& server, const std::string& login,
                                const std::string& password, const std::string& remoteDir, int port,
                                const ConnectOptions& opts, const std::string& keyFile) {
  using Icon = ConnectionOutcome::Icon;
  std::unique_ptr<Libssh2Session> s;
  Stage failedAt = Stage::Dial;
  ConnectNotes notes;  // the test shows its outcome only; the user answered any key question
  Status st = openSession(server, port, login, password, keyFile, opts, s, failedAt, notes);
  if (!st.isOk()) {
    if (failedAt == Stage::Dial) {
      return {"Error",
              "Unable to connect to [" + server + ":" + std::to_string(port) + "]: " + st.message(),
              Icon::Error};
    }
    return {"Error", "Unable to start sftp subsystem: " + st.message(), Icon::Error};
  }
  // Whether the folder can be listed shows in its first entries; a server
  // whose listing never ends must not hold the editor.
  constexpr std::size_t kEntriesLooked = 1000;
  std::vector<RemoteEntry> entries;
  bool more = false;
  st = s->sftp().readDirAtMost(remoteDir, kEntriesLooked, entries, more);
  s->close();
  if (!st.isOk()) {
    return {"Error",
            "Unable to read remote directory. Use absolute path, avoid relative paths.\r\nError: " +
                st.message(),
            Icon::Error};
  }
  return {"Connected", "Remote connection successful", Icon::Information};
}

}  // namespace core
