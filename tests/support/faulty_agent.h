// SPDX-License-Identifier: MIT
#pragma once

// An SSH agent that misbehaves, for tests of what the session does when the
// agent does not answer properly (POSIX only: a Unix socket).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qbx::test {

// An SSH agent that misbehaves, on a Unix socket of the test's own: it
// takes each connection and its first request, then answers as `fault`
// says. While it lives SSH_AUTH_SOCK points at it.
enum class AgentFault { Silent, HugeAnswer, ClosesMidAnswer };

class FaultyAgent {
 public:
  FaultyAgent(const std::filesystem::path& dir, AgentFault fault)
      : path_((dir / "faulty.sock").string()), fault_(fault) {}
  ~FaultyAgent() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (hadSocket_) {
      ::setenv("SSH_AUTH_SOCK", savedSocket_.c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
  FaultyAgent(const FaultyAgent&) = delete;
  FaultyAgent& operator=(const FaultyAgent&) = delete;

  bool start(std::string& why) {
    if (const char* s = std::getenv("SSH_AUTH_SOCK")) {
      hadSocket_ = true;
      savedSocket_ = s;
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0) {
      why = std::string("cannot listen on ") + path_ + ": " + std::strerror(errno);
      return false;
    }
    ::setenv("SSH_AUTH_SOCK", path_.c_str(), 1);
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  int requests() const { return requests_; }

 private:
  // Reads one whole request, or gives up when the test ends.
  bool readRequest(int fd) {
    std::string got;
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() >= 4) {
        const std::size_t len = (std::size_t{static_cast<unsigned char>(got[0])} << 24) |
                                (std::size_t{static_cast<unsigned char>(got[1])} << 16) |
                                (std::size_t{static_cast<unsigned char>(got[2])} << 8) |
                                static_cast<unsigned char>(got[3]);
        if (got.size() >= 4 + len) return true;
      }
    }
    return false;
  }

  void serve() {
    std::vector<int> open;
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      open.push_back(fd);
      if (!readRequest(fd)) continue;
      ++requests_;
      if (fault_ == AgentFault::HugeAnswer) {
        // 2 GiB announced, a little sent, the connection kept open.
        const unsigned char head[] = {0x80, 0, 0, 0, 12, 0, 0, 0, 1};
        (void)::write(fd, head, sizeof head);
      } else if (fault_ == AgentFault::ClosesMidAnswer) {
        const unsigned char part[] = {0, 0, 0, 100, 12, 0, 0, 0, 1, 0, 0};
        (void)::write(fd, part, sizeof part);
        ::close(fd);
        open.pop_back();
      }
    }
    for (int fd : open) ::close(fd);
  }

  std::string path_;
  AgentFault fault_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  bool hadSocket_ = false;
  std::string savedSocket_;
};

}  // namespace qbx::test
