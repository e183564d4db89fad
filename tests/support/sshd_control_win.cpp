// SPDX-License-Identifier: MIT
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sshd_control.h"

namespace qbx::test::sshd_control {

namespace {

namespace fs = std::filesystem;

// The launcher's request folder, a Linux path such as /tmp/qbx-wine-sshd-x.
// Wine reads a path that starts with "/" on the current drive, Z:, which is
// the Linux root, so both sides name the same files with the same text.
std::string brokerFolder() {
  const char* dir = std::getenv("QBX_SSHD_BROKER");
  return dir != nullptr ? std::string(dir) : std::string();
}

// Sends one request (one argument per line) and waits for its answer: the
// exit code on the first line, the output after it.
bool request(const std::vector<std::string>& words, std::string& out, std::string& why) {
  // The process id keeps programs that share the folder apart, the counter the requests of one
  // program: process 312 sends req-312-1, then req-312-2.
  static std::atomic<int> counter{0};
  const std::string broker = brokerFolder();
  const std::string id = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  const fs::path req = fs::path(broker) / ("req-" + id);
  const fs::path rep = fs::path(broker) / ("rep-" + id);
  {
    // Written under a temporary name and renamed once closed, so that the launcher never finds a
    // half-written req- file. The inner block closes the stream, as Windows does not rename a file
    // held open this way. Binary mode keeps line ends as a bare \n for the Linux side.
    std::ofstream f(req.string() + ".tmp", std::ios::binary);
    for (const std::string& w : words) f << w << '\n';
    if (!f) {
      why = "cannot write a request into " + broker;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(req.string() + ".tmp", req, ec);
  if (ec) {
    why = "cannot hand a request to the launcher: " + ec.message();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The answer is read as soon as its name exists, so it has to appear there complete.
  while (!fs::exists(rep, ec)) {
    if (std::chrono::steady_clock::now() > deadline) {
      why = "the launcher did not answer within 60 seconds";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream f(rep, std::ios::binary);
  // An empty answer leaves -1 here and so counts as a failure. From "0\nready\n" the code is 0,
  // ignore(1) drops the line end after it, and `out` becomes "ready\n".
  int rc = -1;
  f >> rc;
  f.ignore(1);
  std::ostringstream rest;
  rest << f.rdbuf();
  out = rest.str();
  // Closed before the removal, because Windows refuses to delete a file that is still open here.
  f.close();
  fs::remove(rep, ec);
  if (rc != 0) {
    why = out.empty() ? "the launcher's request failed" : out;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return false;
  }
  return true;
}

}  // namespace

bool canStart(std::string& why) {
  if (brokerFolder().empty()) {
    why = "QBX_SSHD_BROKER is not set: run the program through tests/support/wine-run.sh";
    return false;
  }
  return true;
}

std::string makeStateFolder() {
  static std::atomic<int> counter{0};
  // Joined as text with "/", since fs::path would put in a backslash, which Linux does not take as
  // a separator.
  const std::string dir = brokerFolder() + "/state-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(++counter);
  std::error_code ec;
  // create_directories also returns false, without an error, for a folder that already exists, so
  // a leftover one is refused rather than reused.
  if (!fs::create_directories(dir, ec)) return {};
  return dir;
}

bool runScript(const std::vector<std::string>& args, std::string& out, std::string& why) {
  // The first word names the kind of request, the script's arguments follow. Each is sent as one
  // line, so an argument must not contain a line break.
  std::vector<std::string> words{"sshd"};
  words.insert(words.end(), args.begin(), args.end());
  return request(words, out, why);
}

void chownToUser(const std::string& user, const std::string& path) {
  std::string out, why;
  if (!request({"chown", user, path}, out, why)) {
    std::fprintf(stderr, "test sshd: chown %s failed: %s\n", path.c_str(), why.c_str());
  }
}

void pauseConnections(int serverPid, bool pause) {
  std::string out, why;
  // `serverPid` is a process number on the Linux side, of no use to Windows calls, so it travels
  // as text. A failure is only printed, as the caller gets no result.
  if (!request({"pause", std::to_string(serverPid), pause ? "1" : "0"}, out, why)) {
    std::fprintf(stderr, "test sshd: pause failed: %s\n", why.c_str());
  }
}

void pauseSftp(int serverPid, bool pause) {
  std::string out, why;
  if (!request({"pause-sftp", std::to_string(serverPid), pause ? "1" : "0"}, out, why)) {
    std::fprintf(stderr, "test sshd: pause-sftp failed: %s\n", why.c_str());
  }
}

void killConnections(int serverPid) {
  std::string out, why;
  if (!request({"kill", std::to_string(serverPid)}, out, why)) {
    std::fprintf(stderr, "test sshd: kill failed: %s\n", why.c_str());
  }
}

}  // namespace qbx::test::sshd_control
