// SPDX-License-Identifier: MIT
#pragma once

// The known-host check: trust on first use, keyed by the server address
// "%s:%d". The file is in OpenSSH's known_hosts format ("host" for port 22,
// "[host]:port" otherwise), so the user can read and edit it with OpenSSH's
// tools; it is our own file in the application-data folder, never the user's
// ~/.ssh/known_hosts.

#include <string>
#include <vector>

#include "core/status.h"

namespace core {

// A host key as the SSH protocol names and encodes it.
struct HostKey {
  std::string algorithm;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string blob;       // the public-key blob, raw bytes
};

// "SHA256:" and the unpadded base64 SHA-256 of the blob, as OpenSSH shows it.
std::string fingerprintSha256(const std::string& blob);

class KnownHosts {
 public:
  explicit KnownHosts(std::string path);

  // The algorithms of the keys recorded for host:port, in file order; empty
  // when the address is unknown. An unreadable or damaged file is an error:
  // the check must not start from nothing and silently trust a new key.
  Status recorded(const std::string& host, int port, std::vector<HostKey>& out) const;

  // The host-key methods to ask the server for, so that it presents a key of a
  // recorded type: libssh2 prefers other types, and a key of another type
  // would look unknown rather than changed. Empty when nothing is recorded.
  static std::string methodPreference(const std::vector<HostKey>& recorded);

  // Accepts `presented` when it equals a key recorded for host:port; records
  // it when nothing is recorded (the file is written, mode 0600, before this
  // returns; a key that cannot be recorded is refused); refuses it otherwise
  // with a text naming the address and both fingerprints and how to accept
  // the new key.
  Status check(const std::string& host, int port, const HostKey& presented) const;

  // Puts `presented` in place of every key recorded for host:port (other
  // addresses and comments stay as they are), in one write; records it when
  // nothing is recorded. Only for a change the user confirmed.
  Status replace(const std::string& host, int port, const HostKey& presented) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace core
