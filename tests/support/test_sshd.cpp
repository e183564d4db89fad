// SPDX-License-Identifier: MIT
#include "support/test_sshd.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/encoding.h"
#include "ssh/known_hosts.h"
#include "support/sshd_control.h"

namespace qbx::test {

namespace {

// Drives a private sshd through the script sshd.sh and reads back what it leaves in a state
// folder. A start makes the folder once, runs the script with the variant's name and the key type,
// then parses the file "state" into port, pid, login and remote folder. A pid above 0 is the sign
// of a running server, and the pause and kill calls do nothing without it. The log counters and
// the host key helpers read files in the same folder, so they are of use only after a start.
const char* variantName(SshdVariant v) {
  switch (v) {
    case SshdVariant::NoSftp:
      return "nosftp";
    case SshdVariant::KeyboardInteractiveOnly:
      return "kbdint";
    case SshdVariant::NoFsync:
      return "nofsync";
    case SshdVariant::PublicKey:
      return "pubkey";
    case SshdVariant::OneSession:
      return "onesession";
    case SshdVariant::AesCtrHmac:
      return "aes-ctr-hmac";
    case SshdVariant::AesCtrEtm:
      return "aes-ctr-etm";
    case SshdVariant::Aes256Gcm:
      return "aes256-gcm";
    case SshdVariant::ChaCha20:
      return "chacha20";
    case SshdVariant::Standard:
      break;
  }
  return "standard";
}

}  // namespace

bool inCi() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts: CI=1 or CI=TRUE gives false.
  return ci != nullptr && std::string(ci) == "true";
}

TestSshd::TestSshd(SshdVariant variant, std::string hostKeyType)
    : variant_(variant), keyType_(std::move(hostKeyType)) {}

TestSshd::~TestSshd() {
  // The script finds the server through the state folder alone, so the stop has to come before the
  // folder is removed.
  stop();
  if (!stateDir_.empty()) {
    std::error_code ec;
    // With an error_code a failed removal is ignored; the other overload would throw out of a
    // destructor and end the test program.
    std::filesystem::remove_all(stateDir_, ec);
  }
}

bool TestSshd::readState(std::string& why) {
  std::ifstream in(stateDir_ + "/state");
  if (!in) {
    why = "sshd.sh wrote no state file";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits the line, so a value may hold more of them: "password=a=b" gives
    // the key "password" and the value "a=b".
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "port") port_ = std::stoi(v);
    if (k == "pid") pid_ = std::stoi(v);
    if (k == "user") user_ = v;
    if (k == "password") password_ = v;
    if (k == "remote") remoteDir_ = v;
  }
  if (port_ <= 0 || pid_ <= 0 || user_.empty() || password_.empty() || remoteDir_.empty()) {
    why = "incomplete sshd state";
    return false;
  }
  return true;
}

bool TestSshd::start(std::string& why) {
  if (running()) return true;
  if (!sshd_control::canStart(why)) return false;
  // stop() leaves the folder in place, so a start after it uses the same one again.
  if (stateDir_.empty()) {
    stateDir_ = sshd_control::makeStateFolder();
    if (stateDir_.empty()) {
      why = "cannot make a state folder";
      return false;
    }
  }
  std::string out;
  if (!sshd_control::runScript({"start", stateDir_, variantName(variant_), keyType_}, out, why))
    return false;
  return readState(why);
}

bool TestSshd::restartWithNewHostKey(std::string& why, const std::string& hostKeyType) {
  if (!hostKeyType.empty()) keyType_ = hostKeyType;
  if (stateDir_.empty()) return start(why);
  std::string out;
  // Cleared before the script runs: if the restart fails, running() is false, and a state file
  // without a pid cannot pass readState() on the old one.
  pid_ = 0;
  if (!sshd_control::runScript({"restart", stateDir_, keyType_}, out, why)) return false;
  return readState(why);
}

void TestSshd::stop() {
  if (stateDir_.empty()) return;
  // Connections are thawed while pid_ is still set, since pauseConnections() does nothing once it
  // is 0.
  pauseConnections(false);
  std::string out, why;
  sshd_control::runScript({"stop", stateDir_}, out, why);
  pid_ = 0;
}

std::string TestSshd::makeRemoteDir(const std::string& name) const {
  std::string path = remoteDir_ + "/" + name;
  std::filesystem::create_directories(path);
  chownToUser(path);
  return path;
}

void TestSshd::chownToUser(const std::string& path) const {
  sshd_control::chownToUser(user_, path);
}

std::string TestSshd::hostKeyLine() const {
  std::ifstream in(stateDir_ + "/host_key.pub");
  std::string line;
  std::getline(in, line);
  return line;
}

std::string TestSshd::recordedKeyLine(const std::string& setupName) const {
  std::istringstream line(hostKeyLine());
  std::string type, base64, blob;
  line >> type >> base64;
  if (!platform::fromBase64(base64, blob)) return "<no host key>";
  return setupName + ": recorded the new host key of [" + host_ + ":" + std::to_string(port_) +
         "]: " + type + " " + core::fingerprintSha256(blob);
}

bool TestSshd::recordHostKey(const std::string& path, int port) const {
  std::ofstream out(path, std::ios::app);
  out << "[" << host_ << "]:" << (port != 0 ? port : port_) << " " << hostKeyLine() << '\n';
  // The flush comes first so that a failure to write the buffered line shows in the result.
  return static_cast<bool>(out.flush());
}

int TestSshd::passwordAttempts() const {
  std::ifstream in(stateDir_ + "/sshd.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // A line needs both an outcome and a password method: "Failed password for ..." counts,
    // "Accepted publickey for ..." does not. A log that cannot be opened gives 0.
    if ((line.find("Accepted ") != std::string::npos ||
         line.find("Failed ") != std::string::npos) &&
        (line.find(" password for ") != std::string::npos ||
         line.find(" keyboard-interactive") != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

int TestSshd::sftpSessions() const {
  std::ifstream in(stateDir_ + "/sshd.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Starting session: subsystem 'sftp'") != std::string::npos) ++n;
  }
  return n;
}

bool TestSshd::authorizeKey(const std::string& line) const {
  if (stateDir_.empty()) return false;
  std::ofstream out(stateDir_ + "/authorized_keys", std::ios::app);
  out << line << '\n';
  return static_cast<bool>(out.flush());
}

void TestSshd::pauseConnections(bool pause) const {
  if (pid_ > 0) sshd_control::pauseConnections(pid_, pause);
}

void TestSshd::pauseSftp(bool pause) const {
  if (pid_ > 0) sshd_control::pauseSftp(pid_, pause);
}

void TestSshd::killConnections() const {
  if (pid_ > 0) sshd_control::killConnections(pid_);
}

core::Transfer TestSshd::transfer(const std::string& localDir, int direction) const {
  core::Transfer tr;
  tr.TrID = "0123456789abcdef0123456789abcdef";
  tr.Name = "test";
  tr.Server = host_;
  tr.Port = port_;
  tr.LoginName = user_;
  tr.Password = password_;
  tr.LocalDir = localDir;
  tr.Direction = direction;
  // The text follows the number: 0 gives "->", any other value "<-".
  tr.DirectionStr = direction == 0 ? "->" : "<-";
  tr.RemoteDir = remoteDir_;
  return tr;
}

}  // namespace qbx::test
