// SPDX-License-Identifier: MIT
#pragma once

// Logging in with the keys of the user's SSH agent, offered ahead of the
// password. libssh2 finds the agent: on POSIX systems through SSH_AUTH_SOCK,
// on Windows through the OpenSSH agent's pipe or Pageant. No agent, an agent
// without keys or one whose keys the server refuses is no error: the
// password is tried next.

#include <libssh2.h>

#include <string>

namespace core {

// OpenSSH's server drops a client after six failed attempts (MaxAuthTries),
// the "none" query not counted; trying at most five agent keys keeps the
// password's turn.
inline constexpr int kAgentKeysTried = 5;

// True when one of the agent's keys logged `user` in on `session`.
// `triedKeys` tells how many keys the server was offered.
bool agentLogin(LIBSSH2_SESSION* session, const std::string& user, int& triedKeys);

}  // namespace core
