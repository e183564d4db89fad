// SPDX-License-Identifier: MIT
#include "support/test_sshd.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace qbx::test {

namespace {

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
    case SshdVariant::Standard:
      break;
  }
  return "standard";
}

}  // namespace

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TestSshd::TestSshd(SshdVariant variant, std::string hostKeyType)
    : variant_(variant), keyType_(std::move(hostKeyType)) {}

TestSshd::~TestSshd() {
  stop();
  if (!stateDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }
}

bool TestSshd::runScript(const std::string& args, std::string& out, std::string& why) const {
  if (access(QBX_SSHD_SCRIPT, R_OK) != 0) {
    why = std::string("missing ") + QBX_SSHD_SCRIPT;
    return false;
  }
  std::string cmd =
      "QBX_OWNER_PID=" + std::to_string(getpid()) + " bash '" QBX_SSHD_SCRIPT "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    why = "cannot run sshd.sh";
    return false;
  }
  out.clear();
  std::array<char, 512> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) {
    why = out.empty() ? "sshd.sh failed" : out;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return false;
  }
  return true;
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
  if (geteuid() != 0) {
    why = "the test sshd needs root (it starts sshd and creates the test user)";
    return false;
  }
  if (stateDir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-sshd-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      why = "cannot make a state folder";
      return false;
    }
    stateDir_ = tmpl;
  }
  std::string out;
  if (!runScript("start '" + stateDir_ + "' " + variantName(variant_) + " " + keyType_, out, why))
    return false;
  return readState(why);
}

bool TestSshd::restartWithNewHostKey(std::string& why, const std::string& hostKeyType) {
  if (!hostKeyType.empty()) keyType_ = hostKeyType;
  if (stateDir_.empty()) return start(why);
  std::string out;
  pid_ = 0;
  if (!runScript("restart '" + stateDir_ + "' " + keyType_, out, why)) return false;
  return readState(why);
}

void TestSshd::stop() {
  if (stateDir_.empty()) return;
  pauseConnections(false);
  std::string out, why;
  runScript("stop '" + stateDir_ + "'", out, why);
  pid_ = 0;
}

std::string TestSshd::makeRemoteDir(const std::string& name) const {
  std::string path = remoteDir_ + "/" + name;
  std::filesystem::create_directories(path);
  chownToUser(path);
  return path;
}

void TestSshd::chownToUser(const std::string& path) const {
  std::string cmd = "chown -R '" + user_ + ":' '" + path + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "test sshd: %s failed\n", cmd.c_str());
}

std::string TestSshd::hostKeyLine() const {
  std::ifstream in(stateDir_ + "/host_key.pub");
  std::string line;
  std::getline(in, line);
  return line;
}

int TestSshd::passwordAttempts() const {
  std::ifstream in(stateDir_ + "/sshd.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if ((line.find("Accepted ") != std::string::npos ||
         line.find("Failed ") != std::string::npos) &&
        (line.find(" password for ") != std::string::npos ||
         line.find(" keyboard-interactive") != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

bool TestSshd::authorizeKey(const std::string& line) const {
  if (stateDir_.empty()) return false;
  std::ofstream out(stateDir_ + "/authorized_keys", std::ios::app);
  out << line << '\n';
  return static_cast<bool>(out.flush());
}

namespace {

// Every process whose chain of parents leads to `root`, from /proc.
std::vector<int> descendantsOf(int root) {
  std::vector<std::pair<int, int>> parentOf;  // (pid, ppid)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parentOf.emplace_back(std::stoi(name), ppid);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, ppid] : parentOf) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

}  // namespace

void TestSshd::pauseConnections(bool pause) const {
  if (pid_ <= 0) return;
  for (int pid : descendantsOf(pid_)) kill(pid, pause ? SIGSTOP : SIGCONT);
}

void TestSshd::killConnections() const {
  if (pid_ <= 0) return;
  for (int pid : descendantsOf(pid_)) kill(pid, SIGKILL);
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
  tr.DirectionStr = direction == 0 ? "->" : "<-";
  tr.RemoteDir = remoteDir_;
  return tr;
}

}  // namespace qbx::test
