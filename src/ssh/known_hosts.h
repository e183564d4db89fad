// SPDX-License-Identifier: MIT
#pragma once

// The known-host check: trust on first use, keyed by the server address
// "%s:%d". The file is in OpenSSH's known_hosts format, so the user can read
// and edit it with OpenSSH's tools; it is our own file in the
// application-data folder, never the user's ~/.ssh/known_hosts.
//
// Reading follows OpenSSH: an address is looked up under the name "host" for
// port 22 and "[host]:port" otherwise; a line names it by a hashed entry
// ("|1|salt|HMAC-SHA1 of the name", as `ssh-keygen -H` writes) or by a
// comma-separated pattern list ("*" and "?" wildcards, "!" negation, letter
// case ignored). "@revoked" lines are honoured. A line for the address that
// this program cannot interpret (a "@cert-authority" line, an unknown
// marker, a damaged key or hashed name) makes every lookup of that address an
// error: the check refuses rather than trust a key the file may not allow.
//
// Writing: every change is made under an advisory lock on "<file>.lock",
// from the file as it is under the lock, and replaces the file durably, so
// that processes recording keys at the same time lose none of them. New lines
// are written in the clear ("name algorithm base64").

#include <string>
#include <vector>

#include "base/status.h"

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

  // The keys recorded for host:port (revoked ones left out), in file order;
  // empty when the address is unknown. An unreadable file, or a line for the
  // address that cannot be interpreted, is an error: the check must not start
  // from nothing and silently trust a new key.
  Status recorded(const std::string& host, int port, std::vector<HostKey>& out) const;

  // The host-key methods to ask the server for, so that it presents a key of a
  // recorded type: libssh2 prefers other types, and a key of another type
  // would look unknown rather than changed. Empty when nothing is recorded.
  static std::string methodPreference(const std::vector<HostKey>& recorded);

  // The connection's check. Accepts `presented` when it is recorded for
  // host:port; records it when nothing is (decided again under the lock, so of
  // two first connections with different keys one is refused; the file is
  // written, mode 0600, before this returns, and a key that cannot be recorded
  // is refused); refuses a revoked key and any other key, with a text naming
  // the address and the fingerprints and, for a changed key, how to accept the
  // new one.
  Status check(const std::string& host, int port, const HostKey& presented) const;

  // Adds `key` for host:port (after the keys already there), unless it is
  // recorded already. Refuses a key revoked for the address.
  Status record(const std::string& host, int port, const HostKey& key) const;

  // Makes `key` the only key of host:port: removes the lines that name this
  // address alone (in the clear or hashed) and adds `key`. Refuses, changing
  // nothing, a revoked key, and an address that other lines (patterns, lists
  // of names, markers) still name: those lines are the user's to edit.
  Status replace(const std::string& host, int port, const HostKey& key) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace core
