// SPDX-License-Identifier: MIT
#include "ssh/agent.h"

namespace core {

bool agentLogin(LIBSSH2_SESSION* session, const std::string& user, int& triedKeys) {
  triedKeys = 0;
  LIBSSH2_AGENT* agent = libssh2_agent_init(session);
  if (agent == nullptr) return false;
  bool loggedIn = false;
  if (libssh2_agent_connect(agent) == 0) {
    if (libssh2_agent_list_identities(agent) == 0) {
      libssh2_agent_publickey* identity = nullptr;
      libssh2_agent_publickey* prev = nullptr;
      while (triedKeys < kAgentKeysTried &&
             libssh2_agent_get_identity(agent, &identity, prev) == 0) {
        prev = identity;
        ++triedKeys;
        if (libssh2_agent_userauth(agent, user.c_str(), identity) == 0) {
          loggedIn = true;
          break;
        }
        // A server that hung up or stopped answering leaves nothing to try.
        const int err = libssh2_session_last_errno(session);
        if (err != LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
            err != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED && err != LIBSSH2_ERROR_NONE) {
          break;
        }
      }
    }
    libssh2_agent_disconnect(agent);
  }
  libssh2_agent_free(agent);
  return loggedIn;
}

}  // namespace core
