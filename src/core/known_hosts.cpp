// SPDX-License-Identifier: MIT
#include "core/known_hosts.h"

#include <libssh2.h>
#include <sodium.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "core/session.h"
#include "kvo/file.h"

namespace core {

namespace {

// libssh2 keeps known hosts in a collection tied to a session, which serves
// only as its allocator here.
struct Collection {
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_KNOWNHOSTS* hosts = nullptr;
  // If either libssh2 call fails, hosts stays null, so users of a Collection test hosts before
  // anything else.
  Collection() {
    initSsh();
    session = libssh2_session_init();
    if (session != nullptr) hosts = libssh2_knownhost_init(session);
  }
  // The collection goes first because its memory belongs to the session.
  ~Collection() {
    if (hosts != nullptr) libssh2_knownhost_free(hosts);
    if (session != nullptr) libssh2_session_free(session);
  }
  // A copy would free both handles a second time.
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
};

// OpenSSH's name for an address: the bare host on the default port.
std::string entryName(const std::string& host, int port) {
  if (port == 22) return host;
  // Port 2222 on "host" gives "[host]:2222", so servers on different ports of one host have
  // separate entries.
  return "[" + host + "]:" + std::to_string(port);
}

// For messages only: the port is shown even when it is 22, so this text must not be used to look
// up an entry.
std::string address(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// The key blob starts with the algorithm name as an SSH string.
std::string algorithmOf(const std::string& blob) {
  if (blob.size() < 4) return "";
  std::uint32_t n = 0;
  // The length is big-endian: the bytes 0, 0, 0, 11 give 11, the length of "ssh-ed25519".
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  // Subtracting from the size, which is at least 4 here, avoids the 32-bit wrap that n + 4 could
  // have.
  if (n > blob.size() - 4) return "";
  return blob.substr(4, n);
}

bool decodeBase64(const std::string& text, std::string& out) {
  // Decoded data is never longer than its Base64 text, so this size is enough; the resize below
  // cuts it to the real length.
  out.assign(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(len);
  return true;
}

// Gives 0 for an algorithm not listed here, which entryLine() turns into an error before anything
// is written.
int knownhostKeyBit(const std::string& algorithm) {
  if (algorithm == "ssh-rsa") return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
  if (algorithm == "ssh-dss") return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
  if (algorithm == "ecdsa-sha2-nistp256") return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
  if (algorithm == "ecdsa-sha2-nistp384") return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
  if (algorithm == "ecdsa-sha2-nistp521") return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
  if (algorithm == "ssh-ed25519") return LIBSSH2_KNOWNHOST_KEY_ED25519;
  return 0;
}

std::string describe(const HostKey& key) {
  return key.algorithm + " key " + fingerprintSha256(key.blob);
}

// A file that does not exist is a success with empty content, since that is the normal state
// before the first key is recorded. `exists` tells it from an empty file.
Status readFile(const std::string& path, std::string& out, bool& exists) {
  out.clear();
  exists = kvo::fileExists(path);
  if (!exists) return Status::ok();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::error("cannot read the known-host file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return Status::ok();
}

// Replaces the file by a private copy with `content`, synced, so that a key
// counts as recorded only once it is on disk.
Status writeFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  std::unique_ptr<kvo::File> f;
  // Each step runs only if those before it succeeded, and the sync comes before the replacement,
  // so an incomplete copy never takes the place of the old file.
  kvo::Error err = kvo::File::create(tmp, false, f);
  std::size_t written = 0;
  if (!err) err = f->append(content, written);
  if (!err) err = f->sync();
  if (!err) err = f->close();
  // Lets go of the file before it is renamed or removed, also when an earlier failure skipped
  // close().
  f.reset();
  if (!err) err = kvo::replaceFile(tmp, path);
  if (err) {
    kvo::removeFile(tmp);
    return Status::error(err.message());
  }
  // The new name is recorded in the folder, so the folder is synced as well as the file.
  kvo::syncFolderOf(path);
  return Status::ok();
}

// The file's line for `key` under the entry name `name`.
Status entryLine(const std::string& name, const HostKey& key, std::string& line) {
  int keyBit = knownhostKeyBit(key.algorithm);
  if (keyBit == 0) return Status::error("unsupported key type " + key.algorithm);
  Collection c;
  if (c.hosts == nullptr) return Status::error("out of memory");
  libssh2_knownhost* added = nullptr;
  // The blob is binary, hence the explicit length and the raw encoding flag. The plain type keeps
  // the name readable in the file, where recorded() and withoutName() compare it as text.
  if (libssh2_knownhost_addc(c.hosts, name.c_str(), nullptr, key.blob.data(), key.blob.size(),
                             nullptr, 0,
                             LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyBit,
                             &added) != 0) {
    return Status::error("the key could not be encoded");
  }
  // Base64 needs four characters for three bytes, so twice the blob is ample: 51 bytes take 68
  // characters of 102. The 256 leaves room for the rest of the line.
  line.assign(key.blob.size() * 2 + name.size() + 256, '\0');
  std::size_t len = 0;
  if (libssh2_knownhost_writeline(c.hosts, added, line.data(), line.size(), &len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    return Status::error("the key could not be encoded");
  }
  line.resize(len);
  return Status::ok();
}

// `content` without the name `name` in the host field of any entry; a line
// left with no name goes. Comments and blank lines stay.
std::string withoutName(const std::string& content, const std::string& name) {
  std::string out;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') {
      out += line + '\n';
      continue;
    }
    // The host field runs from the first non-blank character to the next blank, or to the end of
    // the line.
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) end = line.size();
    std::string kept;
    std::istringstream names(line.substr(start, end - start));
    bool removed = false;
    for (std::string n; std::getline(names, n, ',');) {
      // The whole name must match: removing "host" leaves "[host]:2222" in place.
      if (n == name) {
        removed = true;
        continue;
      }
      kept += (kept.empty() ? "" : ",") + n;
    }
    if (!removed) {
      out += line + '\n';
    } else if (!kept.empty()) {
      // Only the host field is rebuilt; indentation, key and trailing comment are kept. Without
      // "a", the line "a,b ssh-ed25519 KEY" becomes "b ssh-ed25519 KEY".
      out += line.substr(0, start) + kept + line.substr(end) + '\n';
    }
  }
  return out;
}

}  // namespace

std::string fingerprintSha256(const std::string& blob) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  // The macro counts the terminating zero, so the 32-byte digest takes 43 characters plus one, and
  // the result can be used as a C string.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest,
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return std::string("SHA256:") + text;
}

KnownHosts::KnownHosts(std::string path) : path_(std::move(path)) {}

// Success with an empty `out` means that no key is known, which check() takes as a first
// connection. A file that cannot be read or parsed must therefore give an error, never an empty
// list.
Status KnownHosts::recorded(const std::string& host, int port, std::vector<HostKey>& out) const {
  out.clear();
  std::string content;
  bool exists = false;
  if (Status st = readFile(path_, content, exists); !st.isOk()) return st;
  if (!exists) return Status::ok();

  Collection c;
  if (c.hosts == nullptr) return Status::error("out of memory reading the known-host file");
  // The call gives the number of entries read, so 0 is a valid result and only a negative one is a
  // failure.
  if (libssh2_knownhost_readfile(c.hosts, path_.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    return Status::error("the known-host file " + path_ +
                         " is damaged (a line is not in OpenSSH's known_hosts form)");
  }
  const std::string name = entryName(host, port);
  libssh2_knownhost* entry = nullptr;
  libssh2_knownhost* prev = nullptr;
  while (libssh2_knownhost_get(c.hosts, &entry, prev) == 0) {
    prev = entry;
    if (entry->name == nullptr || name != entry->name || entry->key == nullptr) continue;
    HostKey key;
    if (!decodeBase64(entry->key, key.blob)) {
      return Status::error("the known-host file " + path_ + " holds a damaged key for " +
                           address(host, port));
    }
    // The algorithm comes from the key itself, not from the type written on the line.
    key.algorithm = algorithmOf(key.blob);
    out.push_back(std::move(key));
  }
  return Status::ok();
}

// Lists the methods that match the recorded keys, in their order, and is empty when there are
// none. Keys of type ssh-ed25519 and ssh-rsa give "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa".
// The order matters because check() refuses an unrecorded key once the host has a recorded one,
// even if its type is new.
std::string KnownHosts::methodPreference(const std::vector<HostKey>& recorded) {
  std::string pref;
  auto add = [&pref](const std::string& method) {
    // The commas on both sides make this a match of whole names, so a method is not taken as
    // present because it is part of a longer one.
    if (("," + pref + ",").find("," + method + ",") != std::string::npos) return;
    if (!pref.empty()) pref += ',';
    pref += method;
  };
  for (const HostKey& key : recorded) {
    // An RSA key is named "ssh-rsa" whichever hash signs with it, so the SHA-2 methods are added
    // by hand, ahead of the SHA-1 one.
    if (key.algorithm == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    }
    if (!key.algorithm.empty()) add(key.algorithm);
  }
  return pref;
}

// There are three outcomes: a recorded key that matches is accepted, a host with only other keys
// is refused, and a host with none gets this key recorded and is accepted only if that succeeds.
Status KnownHosts::check(const std::string& host, int port, const HostKey& presented) const {
  std::vector<HostKey> keys;
  if (Status st = recorded(host, port, keys); !st.isOk()) {
    return Status::error("cannot check the host key of " + address(host, port) + ": " +
                         st.message());
  }
  for (const HostKey& key : keys) {
    if (key.blob == presented.blob) return Status::ok();
  }
  if (!keys.empty()) {
    // This choice affects the message alone: it names a recorded key of the presented type if
    // there is one, otherwise the first.
    const HostKey* same = &keys.front();
    for (const HostKey& key : keys) {
      if (key.algorithm == presented.algorithm) same = &key;
    }
    return Status::error("the host key of " + address(host, port) + " has changed: recorded " +
                         describe(*same) + ", server presented " + describe(presented) +
                         "; connection refused (if the server's key was replaced on purpose, "
                         "accept the new key with the Test button of the setup's editor, or "
                         "remove the old one with ssh-keygen -R \"" +
                         entryName(host, port) + "\" -f \"" + path_ + "\")");
  }

  // First connection: record the key before trusting it.
  auto refuse = [&](const std::string& why) {
    return Status::error("cannot record the host key of " + address(host, port) + " (" +
                         describe(presented) + ") in " + path_ + ": " + why +
                         "; connection refused, an unrecorded key is not trusted");
  };
  std::string line;
  if (Status st = entryLine(entryName(host, port), presented, line); !st.isOk()) {
    return refuse(st.message());
  }

  // Keep what the file holds (comments included) and add the line at its end.
  std::string content;
  bool exists = false;
  if (Status st = readFile(path_, content, exists); !st.isOk()) return refuse(st.message());
  // Without this, a last line lacking its newline would run together with the new entry and damage
  // both.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line;
  if (content.back() != '\n') content += '\n';
  if (Status st = writeFile(path_, content); !st.isOk()) return refuse(st.message());
  return Status::ok();
}

// Unlike check(), this does not compare the presented key with the recorded ones, so the decision
// to accept it must be made before the call.
Status KnownHosts::replace(const std::string& host, int port, const HostKey& presented) const {
  auto fail = [&](const std::string& why) {
    return Status::error("cannot replace the host key of " + address(host, port) + " in " + path_ +
                         ": " + why);
  };
  const std::string name = entryName(host, port);
  std::string line;
  // The line is built before the file is touched, so an unsupported key type leaves the old
  // entries in place.
  if (Status st = entryLine(name, presented, line); !st.isOk()) return fail(st.message());
  std::string content;
  bool exists = false;
  if (Status st = readFile(path_, content, exists); !st.isOk()) return fail(st.message());
  // Entries of every key type go for this name, as withoutName() looks only at the host field.
  // What it returns is empty or ends in a newline, so the new line can follow directly.
  content = withoutName(content, name);
  content += line;
  if (content.back() != '\n') content += '\n';
  if (Status st = writeFile(path_, content); !st.isOk()) return fail(st.message());
  return Status::ok();
}

}  // namespace core
