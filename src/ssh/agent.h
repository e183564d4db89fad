// SPDX-License-Identifier: MIT
#pragma once

// Logging in with the keys of the user's SSH agent, offered ahead of the
// password. We speak the agent's protocol ourselves (platform/agent_socket.h:
// SSH_AUTH_SOCK on POSIX systems, the OpenSSH agent's pipe on Windows) and
// libssh2 asks us for each signature: every answer of the agent is awaited
// for a limited time and bounded in length, and a stop ends the wait. No
// agent, an agent without keys, one whose keys the server refuses, and one
// that does not answer properly are no error: the password is tried next.

#include <libssh2.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace core {

// OpenSSH's server drops a client after six failed attempts (MaxAuthTries),
// the "none" query not counted; trying at most five agent keys keeps the
// password's turn.
inline constexpr int kAgentKeysTried = 5;
// Longest answer taken from an agent. A list of keys or a signature is a few
// KiB; far more is a broken or hostile agent, whose length field must not
// make us wait for, or hold, gigabytes.
inline constexpr std::size_t kMaxAgentAnswer = 256 * 1024;

struct AgentLogin {
  bool loggedIn = false;
  int triedKeys = 0;  // keys the server was offered
  // Why the agent was given up, in words that follow "the SSH agent " in a
  // line ("did not answer within 10 seconds"); empty when it answered
  // properly, when none is set up, or when a stop ended the wait.
  std::string trouble;
};

// Tries the agent's keys for `user` on `session` (blocking, with its own
// time limit for the server), each answer of the agent awaited at most
// `answerLimit`; `stopRequested` (may be empty) is looked at meanwhile.
AgentLogin agentLogin(LIBSSH2_SESSION* session, const std::string& user,
                      std::chrono::milliseconds answerLimit,
                      const std::function<bool()>& stopRequested);

}  // namespace core
