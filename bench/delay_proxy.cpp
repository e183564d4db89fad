// SPDX-License-Identifier: MIT
// A TCP proxy on loopback that holds every byte for a fixed time in each
// direction, so that a connection through it sees a chosen round trip
// (this machine's kernel has no netem). Bandwidth is not limited.
//
//   delay_proxy LISTEN_PORT TARGET_PORT ONE_WAY_MS
//
// Prints "listening" once it accepts connections; runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Piece {
  Clock::time_point due;
  std::vector<char> data;  // empty: the sender closed its side
};

// One direction of one connection: a reader stamps what arrives, a writer
// sends each piece once its time has come.
class Pipe {
 public:
  Pipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {}

  void run() {
    std::thread writer([this] { writeLoop(); });
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(from_, buf.data(), buf.size());
      Piece p{Clock::now() + delay_, {}};
      if (n > 0) p.data.assign(buf.data(), buf.data() + n);
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(p));
      }
      ready_.notify_one();
      if (n <= 0) break;
    }
    writer.join();
  }

 private:
  void writeLoop() {
    for (;;) {
      Piece p;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(p.due);
      if (p.data.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      std::size_t off = 0;
      while (off < p.data.size()) {
        const ssize_t n = ::write(to_, p.data.data() + off, p.data.size() - off);
        if (n <= 0) {
          ::shutdown(from_, SHUT_RD);
          return;
        }
        off += static_cast<std::size_t>(n);
      }
    }
  }

  int from_, to_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Piece> queue_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void serve(int client, int targetPort, std::chrono::milliseconds delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback(targetPort);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(client);
    ::close(server);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Pipe up(client, server, delay), down(server, client, delay);
  std::thread t([&] { down.run(); });
  up.run();
  t.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT ONE_WAY_MS\n");
    return 2;
  }
  const int listenPort = std::atoi(argv[1]);
  const int targetPort = std::atoi(argv[2]);
  const std::chrono::milliseconds delay(std::atoi(argv[3]));

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in at = loopback(listenPort);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("delay_proxy: bind");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(serve, client, targetPort, delay).detach();
  }
}
