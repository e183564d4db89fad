// SPDX-License-Identifier: MIT
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/sshd_control.h"

namespace qbx::test::sshd_control {

namespace {

// Inside single quotes the shell expands nothing. A quote within the argument closes the string,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every process whose chain of parents leads to `root`, from /proc.
std::vector<int> descendantsOf(int root) {
  std::vector<std::pair<int, int>> parentOf;  // (pid, ppid)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may hold spaces or parentheses itself, so the
    // last one is sought: "42 (a) b) S 7" gives state S and parent 7. A process that ended since
    // the listing yields no text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parentOf.emplace_back(std::stoi(name), ppid);
  }
  std::vector<int> out{root};
  // The list grows while it is walked, hence an index rather than iterators. With root 10 and the
  // pairs (20, 10) and (30, 20) it becomes 10, 20, 30; the root is then dropped, so callers do not
  // signal the server itself.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, ppid] : parentOf) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

// Gives 0 for a process that has ended, which matches no pid in pauseSftp.
int parentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

bool canStart(std::string& why) {
  if (geteuid() != 0) {
    why = "the test sshd needs root (it starts sshd and creates the test user)";
    return false;
  }
  return true;
}

std::string makeStateFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-sshd-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

bool runScript(const std::vector<std::string>& args, std::string& out, std::string& why) {
  if (access(QBX_SSHD_SCRIPT, R_OK) != 0) {
    why = std::string("missing ") + QBX_SSHD_SCRIPT;
    return false;
  }
  std::string cmd = "QBX_OWNER_PID=" + std::to_string(getpid()) + " bash '" QBX_SSHD_SCRIPT "'";
  for (const std::string& a : args) cmd += " " + quoted(a);
  // Error messages join the output, so that a failing script's own words reach `why`.
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    why = "cannot run sshd.sh";
    return false;
  }
  out.clear();
  std::array<char, 512> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output has been read to its end by now, so the script cannot block on a full pipe. This is
  // a wait status, not the plain exit code, hence only the test against 0.
  int rc = pclose(p);
  if (rc != 0) {
    why = out.empty() ? "sshd.sh failed" : out;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return false;
  }
  return true;
}

void chownToUser(const std::string& user, const std::string& path) {
  // The colon with no group after it also sets the group to the user's login group.
  std::string cmd = "chown -R " + quoted(user + ":") + " " + quoted(path);
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "test sshd: %s failed\n", cmd.c_str());
}

void pauseConnections(int serverPid, bool pause) {
  for (int pid : descendantsOf(serverPid)) kill(pid, pause ? SIGSTOP : SIGCONT);
}

void pauseSftp(int serverPid, bool pause) {
  const std::vector<int> below = descendantsOf(serverPid);
  for (int pid : below) {
    // A process with a child serves the connection (or watches it); one
    // without serves a subsystem.
    bool hasChild = false;
    // With server 10, its child 20 and grandchild 30, process 20 is passed over and 30 gets the
    // signal.
    for (int other : below) {
      if (parentOf(other) == pid) hasChild = true;
    }
    if (!hasChild) kill(pid, pause ? SIGSTOP : SIGCONT);
  }
}

void killConnections(int serverPid) {
  // The list is taken once, before the first signal; a process started later is not in it.
  for (int pid : descendantsOf(serverPid)) kill(pid, SIGKILL);
}

}  // namespace qbx::test::sshd_control
