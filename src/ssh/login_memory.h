// SPDX-License-Identifier: MIT
#pragma once
// libssh2's allocator for our sessions. libssh2 frees the packet that
// carried the password, and the keyboard-interactive answers we hand it,
// without wiping them; while a session logs in, every block it frees is
// wiped first. Only the session's own code and its tests use this.

#include <cstddef>

namespace core {

// What a session gives libssh2 as its `abstract`: the allocator's switch
// and the login's own state for libssh2's callbacks.
struct SessionAbstract {
  bool wipeFrees = false;  // set while logging in
  void* login = nullptr;   // the session code's state for its callbacks
};

// The allocator, to be handed to libssh2_session_init_ex with a
// SessionAbstract, and used for every block libssh2 will free (the
// keyboard-interactive answers). Each block carries its size in front.
void* sessionAlloc(std::size_t count, void** abstract);
void sessionFree(void* ptr, void** abstract);
void* sessionRealloc(void* ptr, std::size_t count, void** abstract);

}  // namespace core
