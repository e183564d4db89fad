// SPDX-License-Identifier: MIT
#include "ssh/known_hosts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "kvo/file.h"
#include "platform/durable_file.h"
#include "platform/encoding.h"
#include "platform/utf8_path.h"
#include "ssh/hmac_sha1.h"
#include "ssh/session.h"

namespace core {

namespace {

// OpenSSH's name for an address: the bare host on the default port.
std::string entryName(const std::string& host, int port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::string address(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The key blob starts with the algorithm name as an SSH string.
std::string algorithmOf(const std::string& blob) {
  if (blob.size() < 4) return "";
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  if (n > blob.size() - 4) return "";
  return blob.substr(4, n);
}

std::string describe(const HostKey& key) {
  return key.algorithm + " key " + fingerprintSha256(key.blob);
}

// OpenSSH's match_pattern: "*" any run of characters, "?" any one character,
// everything else literal (brackets included).
bool wildcardMatch(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

enum class NameMatch { No, Yes, Unreadable };

// OpenSSH's match_pattern_list for a host field: a negated pattern that
// matches rules the line out whatever else matches; otherwise any positive
// match makes the line apply. Letter case does not count.
NameMatch matchPatternList(std::string_view field, const std::string& name) {
  const std::string host = lower(name);
  bool positive = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = field.find(',', start);
    std::string_view pattern = field.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.remove_prefix(1);
    if (wildcardMatch(host, lower(pattern))) {
      if (negated) return NameMatch::No;
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return positive ? NameMatch::Yes : NameMatch::No;
}

// "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)), as `ssh-keygen -H`
// and HashKnownHosts write it. The name is tried as given and in lower case:
// OpenSSH hashes what it looks up, which it has put in lower case, while a
// line of ours may have been hashed from the name as the user typed it.
NameMatch matchHashed(std::string_view field, const std::string& name) {
  constexpr std::string_view kMagic = "|1|";
  if (field.substr(0, kMagic.size()) != kMagic) return NameMatch::Unreadable;
  field.remove_prefix(kMagic.size());
  const std::size_t bar = field.find('|');
  if (bar == std::string_view::npos) return NameMatch::Unreadable;
  std::string salt, hash;
  if (!platform::fromBase64(field.substr(0, bar), salt) ||
      !platform::fromBase64(field.substr(bar + 1), hash) || salt.size() != Sha1Digest().size() ||
      hash.size() != Sha1Digest().size()) {
    return NameMatch::Unreadable;
  }
  for (const std::string& candidate : {name, lower(name)}) {
    const Sha1Digest mac = hmacSha1(salt, candidate);
    if (std::equal(mac.begin(), mac.end(), hash.begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return NameMatch::Yes;
    }
  }
  return NameMatch::No;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Splits off the next field of a line (fields are separated by blanks).
std::string_view nextField(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && !isBlank(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// What one line of the file says about one name.
struct LineVerdict {
  enum class Kind { Silent, Key, Revoked, Unreadable } kind = Kind::Silent;
  HostKey key;          // Key, Revoked
  bool alone = false;   // the line names this one name only (in the clear or hashed)
  std::string problem;  // Unreadable: what cannot be interpreted
};

LineVerdict judgeLine(std::string_view line, const std::string& name) {
  using Kind = LineVerdict::Kind;
  LineVerdict v;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line;
  std::string_view field = nextField(rest);
  if (field.empty() || field[0] == '#') return v;

  std::string_view marker;
  if (field[0] == '@') {
    marker = field;
    field = nextField(rest);
  }
  const bool hashed = !field.empty() && field[0] == '|';
  const NameMatch match = hashed ? matchHashed(field, name) : matchPatternList(field, name);
  if (match == NameMatch::No) return v;
  if (match == NameMatch::Unreadable) {
    v.kind = Kind::Unreadable;
    v.problem = "a hashed host name that cannot be read";
    return v;
  }
  v.alone = hashed || field.find_first_of(",*?!") == std::string_view::npos;

  if (!marker.empty() && marker != "@revoked") {
    v.kind = Kind::Unreadable;
    v.problem = marker == "@cert-authority"
                    ? "a @cert-authority line; host certificates are not supported"
                    : "the unknown marker " + std::string(marker);
    return v;
  }
  const std::string_view type = nextField(rest);
  const std::string_view base64 = nextField(rest);
  if (type.empty() || base64.empty() || !platform::fromBase64(base64, v.key.blob) ||
      algorithmOf(v.key.blob) != type) {
    v.kind = Kind::Unreadable;
    v.problem = "a key that cannot be read";
    return v;
  }
  v.key.algorithm = std::string(type);
  v.kind = marker.empty() ? Kind::Key : Kind::Revoked;
  return v;
}

// Calls `each(text, number, verdict)` for every line of `content`, numbered
// from 1; `text` is without its line feed.
template <typename Each>
void forEachLine(const std::string& content, const std::string& name, Each each) {
  std::size_t start = 0, number = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view text(content.data() + start, end - start);
    each(text, ++number, judgeLine(text, name));
    start = end + 1;
  }
}

// Everything the file says about one name.
struct Lookup {
  std::vector<HostKey> keys;
  std::vector<HostKey> revoked;
  std::string problem;  // the first line for the name that cannot be interpreted
};

Status lookUp(const std::string& content, const std::string& path, const std::string& name,
              const std::string& addr, Lookup& out) {
  out = Lookup{};
  forEachLine(content, name, [&](std::string_view, std::size_t number, LineVerdict v) {
    switch (v.kind) {
      case LineVerdict::Kind::Silent:
        break;
      case LineVerdict::Kind::Key:
        out.keys.push_back(std::move(v.key));
        break;
      case LineVerdict::Kind::Revoked:
        out.revoked.push_back(std::move(v.key));
        break;
      case LineVerdict::Kind::Unreadable:
        if (out.problem.empty()) {
          out.problem = "line " + std::to_string(number) + " of the known-host file " + path +
                        " applies to " + addr + " but holds " + v.problem +
                        "; no key is trusted for this address until the line is changed or "
                        "removed";
        }
        break;
    }
  });
  if (!out.problem.empty()) return Status::error(out.problem);
  return Status::ok();
}

bool holds(const std::vector<HostKey>& keys, const HostKey& key) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const HostKey& k) { return k.blob == key.blob; });
}

Status readFile(const std::string& path, std::string& out) {
  out.clear();
  if (!kvo::fileExists(path)) return Status::ok();
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  if (in) out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad()) return Status::error("cannot read the known-host file " + path);
  return Status::ok();
}

// The line that records `key` for `name`. Refuses what would not read back as
// one line naming exactly this address: a name that the file's syntax would
// take for a pattern, a marker, a hashed entry or a comment, and a key type
// that is not a plain token.
Status lineFor(const std::string& host, int port, const HostKey& key, std::string& out) {
  if (host.empty() || host.find_first_of(",*?!") != std::string::npos || host[0] == '|' ||
      host[0] == '@' || host[0] == '#' ||
      std::any_of(host.begin(), host.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return Status::error("the server name cannot be written as one known_hosts entry");
  }
  const std::string& type = key.algorithm;
  if (type.empty() || type != algorithmOf(key.blob) ||
      !std::all_of(type.begin(), type.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '@' || c == '_' || c == '+';
      })) {
    return Status::error("unsupported key type " + type);
  }
  out = entryName(host, port) + " " + type + " " + platform::toBase64(key.blob) + "\n";
  return Status::ok();
}

void appendLine(std::string& content, const std::string& line) {
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line;
}

// Holds the file's lock and its content as it is under the lock.
class LockedFile {
 public:
  Status open(const std::string& path) {
    path_ = path;
    if (platform::Error e = lock_.acquire(path + ".lock")) return Status::error(e.message());
    return readFile(path, content_);
  }
  std::string& content() { return content_; }
  Status write() {
    if (platform::Error e = platform::replaceFileDurably(path_, content_)) {
      return Status::error(e.message());
    }
    return Status::ok();
  }

 private:
  std::string path_;
  platform::FileLock lock_;
  std::string content_;
};

}  // namespace

std::string fingerprintSha256(const std::string& blob) {
  return "SHA256:" + platform::toBase64(platform::sha256(blob), false);
}

KnownHosts::KnownHosts(std::string path) : path_(std::move(path)) {}

Status KnownHosts::recorded(const std::string& host, int port, std::vector<HostKey>& out) const {
  out.clear();
  std::string content;
  if (Status st = readFile(path_, content); !st.isOk()) return st;
  Lookup found;
  if (Status st = lookUp(content, path_, entryName(host, port), address(host, port), found);
      !st.isOk()) {
    return st;
  }
  // A key both listed and revoked is not the host's key: a caller that
  // trusts what this returns must never meet it.
  for (HostKey& key : found.keys) {
    if (!holds(found.revoked, key)) out.push_back(std::move(key));
  }
  return Status::ok();
}

std::string KnownHosts::methodPreference(const std::vector<HostKey>& recorded) {
  std::string pref;
  auto add = [&pref](const std::string& method) {
    if (("," + pref + ",").find("," + method + ",") != std::string::npos) return;
    if (!pref.empty()) pref += ',';
    pref += method;
  };
  for (const HostKey& key : recorded) {
    if (key.algorithm == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    }
    if (!key.algorithm.empty()) add(key.algorithm);
  }
  return pref;
}

Status KnownHosts::check(const std::string& host, int port, const HostKey& presented) const {
  initSsh();
  const std::string name = entryName(host, port);
  const std::string addr = address(host, port);
  // The verdict on what the file holds; empty when nothing is recorded.
  auto judge = [&](const std::string& content, std::optional<Status>& verdict) {
    Lookup found;
    if (Status st = lookUp(content, path_, name, addr, found); !st.isOk()) {
      verdict = Status::error("cannot check the host key of " + addr + ": " + st.message());
    } else if (holds(found.revoked, presented)) {
      verdict = Status::error("the host key of " + addr + " (" + describe(presented) +
                              ") is marked as revoked in " + path_ + "; connection refused");
    } else if (holds(found.keys, presented)) {
      verdict = Status::ok();
    } else if (!found.keys.empty()) {
      const HostKey* same = &found.keys.front();
      for (const HostKey& key : found.keys) {
        if (key.algorithm == presented.algorithm) same = &key;
      }
      verdict = Status::error(
          "the host key of " + addr + " has changed: recorded " + describe(*same) +
          ", server presented " + describe(presented) +
          "; connection refused (if the server's key was replaced on purpose, accept the new "
          "key with the Test button of the setup's editor, or remove the old one with "
          "ssh-keygen -R \"" +
          name + "\" -f \"" + path_ + "\")");
    }
  };

  std::string content;
  if (Status st = readFile(path_, content); !st.isOk()) {
    return Status::error("cannot check the host key of " + addr + ": " + st.message());
  }
  std::optional<Status> verdict;
  judge(content, verdict);
  if (verdict) return *verdict;

  // First connection: record the key before trusting it, deciding again on
  // the file as it is under the lock (another process may just have recorded
  // a key for this address).
  auto refuse = [&](const std::string& why) {
    return Status::error("cannot record the host key of " + addr + " (" + describe(presented) +
                         ") in " + path_ + ": " + why +
                         "; connection refused, an unrecorded key is not trusted");
  };
  std::string line;
  if (Status st = lineFor(host, port, presented, line); !st.isOk()) return refuse(st.message());
  LockedFile file;
  if (Status st = file.open(path_); !st.isOk()) return refuse(st.message());
  judge(file.content(), verdict);
  if (verdict) return *verdict;
  appendLine(file.content(), line);
  if (Status st = file.write(); !st.isOk()) return refuse(st.message());
  return Status::ok();
}

Status KnownHosts::record(const std::string& host, int port, const HostKey& key) const {
  initSsh();
  const std::string addr = address(host, port);
  std::string line;
  if (Status st = lineFor(host, port, key, line); !st.isOk()) {
    return Status::error("cannot record the host key of " + addr + ": " + st.message());
  }
  LockedFile file;
  if (Status st = file.open(path_); !st.isOk()) return st;
  Lookup found;
  if (Status st = lookUp(file.content(), path_, entryName(host, port), addr, found); !st.isOk()) {
    return st;
  }
  if (holds(found.revoked, key)) {
    return Status::error("the key " + describe(key) + " is marked as revoked for " + addr + " in " +
                         path_);
  }
  if (holds(found.keys, key)) return Status::ok();
  appendLine(file.content(), line);
  return file.write();
}

Status KnownHosts::replace(const std::string& host, int port, const HostKey& key) const {
  initSsh();
  const std::string name = entryName(host, port);
  const std::string addr = address(host, port);
  std::string line;
  if (Status st = lineFor(host, port, key, line); !st.isOk()) {
    return Status::error("cannot record the host key of " + addr + ": " + st.message());
  }
  LockedFile file;
  if (Status st = file.open(path_); !st.isOk()) return st;
  std::string kept;
  std::string blocker;
  bool revoked = false;
  forEachLine(file.content(), name, [&](std::string_view text, std::size_t number, LineVerdict v) {
    if (v.kind == LineVerdict::Kind::Key && v.alone) return;  // dropped
    if (v.kind == LineVerdict::Kind::Revoked && v.key.blob == key.blob) revoked = true;
    if (v.kind != LineVerdict::Kind::Silent && v.kind != LineVerdict::Kind::Revoked &&
        blocker.empty()) {
      blocker = "line " + std::to_string(number) + " of " + path_ + " names " + addr +
                " together with other hosts or in a form this program does not change; edit it "
                "by hand";
    }
    kept.append(text);
    kept += '\n';
  });
  if (revoked) {
    return Status::error("the key " + describe(key) + " is marked as revoked for " + addr + " in " +
                         path_);
  }
  if (!blocker.empty())
    return Status::error("cannot replace the host key of " + addr + ": " + blocker);
  file.content() = std::move(kept);
  appendLine(file.content(), line);
  return file.write();
}

}  // namespace core
