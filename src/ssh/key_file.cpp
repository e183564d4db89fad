// SPDX-License-Identifier: MIT
#include "ssh/key_file.h"

#include <cstdint>

#include "platform/encoding.h"
#include "platform/secret_memory.h"

namespace core {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
// Base64 characters decoded to find the cipher of an OpenSSH key: the magic
// (15 bytes), the name's length (4) and the longest cipher name (29) fit.
constexpr std::size_t kHeadChars = 128;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// OpenSSH's own format: the cipher name after the magic says whether a
// passphrase protects the key ("none": it does not). A body that does not
// read so is left to libssh2, whose error then says what is wrong.
KeyFileKind opensshKind(std::string_view body) {
  std::string head;
  for (char c : body) {
    if (head.size() == kHeadChars) break;
    if (!isBlank(c)) head += c;
  }
  head.resize(head.size() / 4 * 4);
  std::string bin;
  KeyFileKind kind = KeyFileKind::Plain;
  if (platform::fromBase64(head, bin) && bin.size() >= kOpensshMagic.size() + 4 &&
      std::string_view(bin).substr(0, kOpensshMagic.size()) == kOpensshMagic) {
    const auto* p = reinterpret_cast<const unsigned char*>(bin.data()) + kOpensshMagic.size();
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    const std::size_t at = kOpensshMagic.size() + 4;
    if (n <= bin.size() - at && std::string_view(bin).substr(at, n) != "none") {
      kind = KeyFileKind::Encrypted;
    }
  }
  platform::wipe(bin);
  platform::wipe(head);
  return kind;
}

}  // namespace

KeyFileKind keyFileKind(std::string_view text) {
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return KeyFileKind::NotAKey;
  const std::size_t labelAt = begin + kBegin.size();
  const std::size_t labelEnd = text.find(kDashes, labelAt);
  if (labelEnd == std::string_view::npos) return KeyFileKind::NotAKey;
  const std::string_view label = text.substr(labelAt, labelEnd - labelAt);
  if (!label.ends_with("PRIVATE KEY")) return KeyFileKind::NotAKey;
  const std::string_view body = text.substr(labelEnd + kDashes.size());
  if (label == "OPENSSH PRIVATE KEY") return opensshKind(body);
  // PEM: PKCS#8 names its encrypted form; the older forms carry a header.
  if (label == "ENCRYPTED PRIVATE KEY" ||
      body.substr(0, body.find(kDashes)).find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
    return KeyFileKind::Encrypted;
  }
  return KeyFileKind::Plain;
}

KeyFileLogin keyFileLogin(LIBSSH2_SESSION* session, const std::string& user,
                          const std::string& path, const std::string& passphrase) {
  using Outcome = KeyFileLogin::Outcome;
  const std::string named = "the key file '" + path + "'";
  std::string key;
  if (platform::Error e = platform::readSecretFile(path, kMaxKeyFile, key); !e.isOk()) {
    return {Outcome::Unusable, named + " cannot be read: " + e.message()};
  }
  KeyFileLogin out;
  const KeyFileKind kind = keyFileKind(key);
  if (kind == KeyFileKind::NotAKey) {
    out = {Outcome::Unusable, named + " holds no private key in OpenSSH or PEM format" +
                                  (key.starts_with("PuTTY-User-Key-File-")
                                       ? " (PuTTYgen can export its key in OpenSSH format)"
                                       : "")};
  } else if (kind == KeyFileKind::Encrypted && passphrase.empty()) {
    out = {Outcome::Unusable,
           named +
               " is protected by a passphrase, and the password field, which holds it, is "
               "empty"};
  } else {
    // No public key given: libssh2 takes it from the private one.
    const int rc = libssh2_userauth_publickey_frommemory(
        session, user.data(), user.size(), nullptr, 0, key.data(), key.size(), passphrase.c_str());
    if (rc == 0) {
      out.outcome = Outcome::LoggedIn;
    } else if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED ||
               rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
      out = {Outcome::Refused, "the server did not accept the key of " + named};
    } else if (rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED ||
               rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED) {
      out = {Outcome::Unusable,
             kind == KeyFileKind::Encrypted
                 ? named + " does not open with the passphrase in the password field"
                 : named + " holds a key of a type or form this program cannot read"};
    }
  }
  platform::wipe(key);
  return out;
}

}  // namespace core
