// SPDX-License-Identifier: MIT
#include "ssh/agent.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/agent_socket.h"
#include "ssh/login_memory.h"

namespace core {

namespace {

// Message numbers of the agent protocol (draft-miller-ssh-agent).
constexpr std::uint8_t SSH_AGENT_FAILURE = 5;
constexpr std::uint8_t SSH2_AGENTC_REQUEST_IDENTITIES = 11;
constexpr std::uint8_t SSH2_AGENT_IDENTITIES_ANSWER = 12;
constexpr std::uint8_t SSH2_AGENTC_SIGN_REQUEST = 13;
constexpr std::uint8_t SSH2_AGENT_SIGN_RESPONSE = 14;
constexpr std::uint32_t SSH_AGENT_RSA_SHA2_256 = 2;
constexpr std::uint32_t SSH_AGENT_RSA_SHA2_512 = 4;

// Reads the fields of one message; every read checks what remains, and the
// first that does not fit leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool ok() const { return ok_; }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data()) - 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }
  std::uint8_t byte() {
    if (!take(1)) return 0;
    return static_cast<std::uint8_t>(rest_.data()[-1]);
  }
  std::string_view string() {
    const std::uint32_t n = u32();
    if (!ok_ || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return false;
    }
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest_;
  bool ok_ = true;
};

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// One connection to the agent and its request-answer exchanges. Once an
// exchange fails, the connection is done with: `trouble` says why (empty
// after a stop).
class AgentChannel {
 public:
  AgentChannel(std::chrono::milliseconds limit, const std::function<bool()>& stop)
      : limit_(limit), stop_(stop) {}

  // An agent that cannot be reached is taken as none: a stale SSH_AUTH_SOCK
  // left by an ended login is common and no fault of the agent's.
  bool connect() {
    std::string why;
    return sock_.connect(why);
  }

  // Sends `body` as one message and gives the answer's body.
  bool exchange(const std::string& body, std::string& answer) {
    if (done_) return false;
    std::string message;
    putString(message, body);
    const AgentSocket::Deadline deadline = std::chrono::steady_clock::now() + limit_;
    AgentSocket::Io io = sock_.sendAll(reinterpret_cast<const std::uint8_t*>(message.data()),
                                       message.size(), deadline, stop_);
    std::uint8_t head[4] = {};
    if (io == AgentSocket::Io::Done) io = sock_.receiveAll(head, sizeof head, deadline, stop_);
    if (io != AgentSocket::Io::Done) return failed(io, "before answering");
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (length == 0 || length > kMaxAgentAnswer) {
      done_ = true;
      trouble = "announced an answer of " + std::to_string(length) + " bytes, which no agent needs";
      return false;
    }
    answer.assign(length, '\0');
    io = sock_.receiveAll(reinterpret_cast<std::uint8_t*>(answer.data()), length, deadline, stop_);
    if (io != AgentSocket::Io::Done) return failed(io, "in the middle of its answer");
    return true;
  }

  void unreadable() {
    done_ = true;
    trouble = "gave an answer that could not be read";
  }
  bool done() const { return done_; }

  std::string trouble;

 private:
  bool failed(AgentSocket::Io io, const char* when) {
    done_ = true;
    if (io == AgentSocket::Io::TimedOut) {
      const auto ms = limit_.count();
      trouble =
          "did not answer within " + (ms == 1000       ? std::string("1 second")
                                      : ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                                       : std::to_string(ms) + " milliseconds");
    } else if (io == AgentSocket::Io::Closed) {
      trouble = std::string("closed the connection ") + when;
    }
    return false;
  }

  AgentSocket sock_;
  std::chrono::milliseconds limit_;
  const std::function<bool()>& stop_;
  bool done_ = false;
};

struct SignContext {
  AgentChannel* agent;
  std::string_view keyBlob;
};

// The public-key algorithm named in the data libssh2 asks us to sign (the
// USERAUTH_REQUEST of RFC 4252, section 7): an RSA key signs with the SHA-2
// hash it names.
std::uint32_t signFlagsFor(std::string_view data) {
  Reader r(data);
  (void)r.string();  // session identifier
  (void)r.byte();    // SSH_MSG_USERAUTH_REQUEST
  (void)r.string();  // user
  (void)r.string();  // service
  (void)r.string();  // "publickey"
  (void)r.byte();    // TRUE
  const std::string_view algorithm = r.string();
  if (!r.ok()) return 0;
  if (algorithm == "rsa-sha2-256") return SSH_AGENT_RSA_SHA2_256;
  if (algorithm == "rsa-sha2-512") return SSH_AGENT_RSA_SHA2_512;
  return 0;
}

// libssh2's sign callback: the signature's bytes, without its algorithm
// name, in memory of the session's allocator (every session of ours is made
// with sessionAlloc), which libssh2 frees with the session's free.
int signWithAgent(LIBSSH2_SESSION*, unsigned char** sig, size_t* sigLen, const unsigned char* data,
                  size_t dataLen, void** abstract) {
  auto* ctx = static_cast<SignContext*>(*abstract);
  const std::string_view toSign(reinterpret_cast<const char*>(data), dataLen);
  std::string request(1, static_cast<char>(SSH2_AGENTC_SIGN_REQUEST));
  putString(request, ctx->keyBlob);
  putString(request, toSign);
  putU32(request, signFlagsFor(toSign));
  std::string answer;
  if (!ctx->agent->exchange(request, answer)) return -1;
  Reader r(answer);
  const std::uint8_t type = r.byte();
  if (type == SSH_AGENT_FAILURE && r.ok()) return -1;  // the agent declined this key
  Reader blob(r.string());
  (void)blob.string();  // the signature's algorithm
  const std::string_view bytes = blob.string();
  if (type != SSH2_AGENT_SIGN_RESPONSE || !r.ok() || !blob.ok() || bytes.empty()) {
    ctx->agent->unreadable();
    return -1;
  }
  *sig = static_cast<unsigned char*>(sessionAlloc(bytes.size(), nullptr));
  if (*sig == nullptr) return -1;
  std::memcpy(*sig, bytes.data(), bytes.size());
  *sigLen = bytes.size();
  return 0;
}

}  // namespace

AgentLogin agentLogin(LIBSSH2_SESSION* session, const std::string& user,
                      std::chrono::milliseconds answerLimit,
                      const std::function<bool()>& stopRequested) {
  AgentLogin out;
  AgentChannel agent(answerLimit, stopRequested);
  if (!agent.connect()) {
    out.trouble = agent.trouble;
    return out;
  }
  std::string answer;
  if (!agent.exchange(std::string(1, static_cast<char>(SSH2_AGENTC_REQUEST_IDENTITIES)), answer)) {
    out.trouble = agent.trouble;
    return out;
  }
  Reader r(answer);
  const std::uint8_t type = r.byte();
  std::uint32_t count = r.u32();
  std::vector<std::string_view> keys;
  for (std::uint32_t i = 0; r.ok() && i < count; ++i) {
    const std::string_view blob = r.string();
    (void)r.string();  // comment
    if (r.ok()) keys.push_back(blob);
  }
  if (type != SSH2_AGENT_IDENTITIES_ANSWER || !r.ok()) {
    if (type != SSH_AGENT_FAILURE) agent.unreadable();
    out.trouble = agent.trouble;
    return out;
  }
  for (std::string_view key : keys) {
    if (out.triedKeys >= kAgentKeysTried || agent.done()) break;
    ++out.triedKeys;
    SignContext ctx{&agent, key};
    void* abstract = &ctx;
    const int rc = libssh2_userauth_publickey(session, user.c_str(),
                                              reinterpret_cast<const unsigned char*>(key.data()),
                                              key.size(), &signWithAgent, &abstract);
    if (rc == 0) {
      out.loggedIn = true;
      break;
    }
    // A server that hung up or stopped answering leaves nothing to try.
    const int err = libssh2_session_last_errno(session);
    if (err != LIBSSH2_ERROR_AUTHENTICATION_FAILED && err != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED &&
        err != LIBSSH2_ERROR_NONE) {
      break;
    }
  }
  out.trouble = agent.trouble;
  return out;
}

}  // namespace core
