// SPDX-License-Identifier: MIT
// Transfers that go wrong against a real OpenSSH sshd on loopback: the server
// killed mid-copy, the connection cut, a server that stops answering, a full
// file system on either side, a server without fsync@openssh.com, a remote
// file that may not be removed, a local folder without write permission,
// and names that are hard to carry. After each, every file must be whole on
// at least one side (compared by checksum), no source may be gone without a
// whole copy, and the user must have seen one clear line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "ssh/session.h"
#include "support/test_sshd.h"
#include "transfer/download.h"
#include "transfer/fake_sftp_client.h"
#include "transfer/hooked_sftp_client.h"
#include "transfer/upload.h"

namespace {

using namespace std::chrono_literals;
using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using Clock = std::chrono::steady_clock;

constexpr int kUp = 0;
constexpr int kDown = 1;

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::uint64_t checksum(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// name -> checksum of every file of `dir`.
using Sums = std::map<std::string, std::uint64_t>;

Sums sumsOf(const std::string& dir) {
  Sums out;
  for (const std::string& name : LocalScratch::names(dir)) {
    if (std::filesystem::is_regular_file(dir + "/" + name))
      out[name] = checksum(LocalScratch::read(dir + "/" + name));
  }
  return out;
}

bool wholeAt(const std::string& dir, const std::string& name, std::uint64_t sum) {
  const std::string p = dir + "/" + name;
  return LocalScratch::exists(p) && checksum(LocalScratch::read(p)) == sum;
}

// The promise of every pass, whatever went wrong: each file is whole on at
// least one side, and a source is gone only when its copy is whole.
void expectNothingLost(const Sums& sources, const std::string& from, const std::string& to) {
  for (const auto& [name, sum] : sources) {
    const bool src = wholeAt(from, name, sum), dst = wholeAt(to, name, sum);
    EXPECT_TRUE(src || dst) << "'" << name << "' is whole on neither side";
    if (!LocalScratch::exists(from + "/" + name)) {
      EXPECT_TRUE(dst) << "the source of '" << name << "' was removed without a whole copy";
    }
  }
}

int countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// bench/delay_proxy as a child process, forwarding a free loopback port to
// the server with no delay; killing it cuts every connection through it.
class Proxy {
 public:
  explicit Proxy(int targetPort) {
    port_ = freePort();
    int out[2];
    if (port_ <= 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string listen = std::to_string(port_), target = std::to_string(targetPort);
      ::execl(QBX_DELAY_PROXY, QBX_DELAY_PROXY, listen.c_str(), target.c_str(), "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    while (said.find("listening") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ready_ = said.find("listening") != std::string::npos;
  }
  ~Proxy() { kill(); }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }
  pid_t pid_ = -1;
  int port_ = -1;
  bool ready_ = false;
};

// A small tmpfs over `dir`, unmounted on destruction.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, std::int64_t bytes, uid_t owner) : dir_(dir) {
    const std::string opts =
        "size=" + std::to_string(bytes) + ",mode=0755,uid=" + std::to_string(owner);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

uid_t uidOf(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  return pw != nullptr ? pw->pw_uid : 0;
}

// In CI a missing ability is a failure; elsewhere the case is skipped loudly.
#define QBX_NEED(cond, why)                                  \
  do {                                                       \
    if (!(cond)) {                                           \
      if (::qbx::test::inCi()) FAIL() << (why);              \
      GTEST_SKIP() << "SKIPPED, not tested here: " << (why); \
    }                                                        \
  } while (0)

class TransferFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    QBX_START_SSHD(*server);
    ASSERT_FALSE(scratch.root.empty());
    static int counter = 0;
    remote = server->makeRemoteDir("f" + std::to_string(++counter));
    local = scratch.dir("local");
    opts.knownHostsPath = scratch.root + "/known_hosts";
    ASSERT_TRUE(server->recordHostKey(opts.knownHostsPath));
  }
  void TearDown() override {
    if (server) server->pauseConnections(false);
  }

  core::Transfer setup(int direction) const {
    core::Transfer tr = server->transfer(local, direction);
    tr.Name = "Job";
    tr.RemoteDir = remote;
    return tr;
  }
  std::string from(int direction) const { return direction == kUp ? local : remote; }
  std::string to(int direction) const { return direction == kUp ? remote : local; }

  // Puts a source file where `direction` takes it from.
  void putSource(int direction, const std::string& name, const std::string& data) const {
    const std::string path = from(direction) + "/" + name;
    LocalScratch::write(path, data);
    // Not through a shell: the names include quotes.
    const uid_t uid = uidOf(server->user());
    if (direction == kDown) {
      EXPECT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    }
  }

  // One pass as the run controller makes it: connect, move, close. The
  // times of the pass and of the close are kept for the time-limit cases.
  core::Status pass(const core::Transfer& tr, std::function<void(int)> onData = {}) {
    std::unique_ptr<core::Session> session;
    if (core::Status s = core::connect(tr, opts, h.log, session)) return s;
    qbx::test::HookedClient::Hooks hooks;
    hooks.onData = [onData](const std::string&, int calls) {
      if (onData) onData(calls);
    };
    qbx::test::HookedClient client(session->sftp(), std::move(hooks));
    const auto start = Clock::now();
    const core::Status s =
        tr.Direction == kUp ? core::send(tr, client, h.ctx) : core::receive(tr, client, h.ctx);
    passTime = Clock::now() - start;
    const auto closing = Clock::now();
    session->close();
    closeTime = Clock::now() - closing;
    return s;
  }

  static const char* errorPrefix(int direction) {
    return direction == kUp ? "Error while sending: " : "Error while receiving: ";
  }
  static std::string movedLine(int direction, const std::string& name) {
    return std::string(direction == kUp ? "Job send '" : "Job received '") + name + "'";
  }

  static std::unique_ptr<qbx::test::TestSshd> server;
  LocalScratch scratch;
  PassHarness h;
  core::ConnectOptions opts;
  std::string remote, local;
  Clock::duration passTime{}, closeTime{};
};

std::unique_ptr<qbx::test::TestSshd> TransferFaultTest::server;

// --- Interrupted copies -----------------------------------------------------

enum class Cut { ServerKilled, ConnectionCut, ServerStops };

struct Interruption {
  Cut cut;
  int direction;
};

std::string nameOf(const ::testing::TestParamInfo<Interruption>& info) {
  const char* cut = info.param.cut == Cut::ServerKilled    ? "ServerKilled"
                    : info.param.cut == Cut::ConnectionCut ? "ConnectionCut"
                                                           : "ServerStopsAnswering";
  return std::string(cut) + (info.param.direction == kUp ? "Upload" : "Download");
}

class InterruptedCopy : public TransferFaultTest,
                        public ::testing::WithParamInterface<Interruption> {};

// A large file among two small ones, interrupted after a few of its chunks.
// An upload goes in name order (a-small first); a download in the server's
// order, so which small files went before the cut varies.
TEST_P(InterruptedCopy, LeavesEveryFileWholeOnOneSideAndSaysSo) {
  const auto [cut, direction] = GetParam();
  putSource(direction, "a-small", pattern(1000, 1));
  putSource(direction, "b-large", pattern(48u << 20, 2));
  putSource(direction, "c-after", pattern(1000, 3));
  const Sums sources = sumsOf(from(direction));

  core::Transfer tr = setup(direction);
  std::unique_ptr<Proxy> proxy;
  if (cut == Cut::ConnectionCut) {
    proxy = std::make_unique<Proxy>(tr.Port);
    ASSERT_TRUE(proxy->ready()) << "delay_proxy did not start";
    tr.Port = proxy->port();
    ASSERT_TRUE(server->recordHostKey(opts.knownHostsPath, tr.Port));
  }
  constexpr auto kIdle = 3s;
  if (cut == Cut::ServerStops) opts.idleTimeout = kIdle;

  // A small file takes one call, the large one twelve (4 MiB each): the
  // fourth call is inside the large file whatever the order.
  const core::Status s = pass(tr, [&](int call) {
    if (call != 4) return;
    if (cut == Cut::ServerKilled) server->killConnections();
    if (cut == Cut::ConnectionCut) proxy->kill();
    if (cut == Cut::ServerStops) server->pauseConnections(true);
  });
  server->pauseConnections(false);

  ASSERT_TRUE(s) << "the pass reported success:" << joined(h.messages);
  expectNothingLost(sources, from(direction), to(direction));
  EXPECT_TRUE(wholeAt(from(direction), "b-large", sources.at("b-large")));
  // A line for each file moved before the cut, then one error line.
  std::vector<std::string> expected;
  for (const auto& [name, sum] : sources) {
    if (!LocalScratch::exists(from(direction) + "/" + name)) expected.push_back(name);
  }
  // Up, only a-small can have gone before the cut: it is still in flight
  // when the large file starts, so whether its answers came first varies.
  if (direction == kUp) {
    for (const std::string& name : expected) EXPECT_EQ(name, "a-small");
  }
  ASSERT_EQ(h.messages.size(), expected.size() + 1) << joined(h.messages);
  for (const std::string& name : expected) {
    EXPECT_NE(std::find(h.messages.begin(), h.messages.end(), movedLine(direction, name)),
              h.messages.end())
        << name << joined(h.messages);
  }
  EXPECT_EQ(h.messages.back().rfind(errorPrefix(direction), 0), 0u) << h.messages.back();
  if (cut == Cut::ServerStops) {
    EXPECT_LT(passTime, kIdle * 2 + 5s) << "the pass outlived the idle limit";
    EXPECT_LT(closeTime, 5s) << "closing the silent connection waited";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptedCopy,
                         ::testing::Values(Interruption{Cut::ServerKilled, kUp},
                                           Interruption{Cut::ServerKilled, kDown},
                                           Interruption{Cut::ConnectionCut, kUp},
                                           Interruption{Cut::ConnectionCut, kDown},
                                           Interruption{Cut::ServerStops, kUp},
                                           Interruption{Cut::ServerStops, kDown}),
                         nameOf);

// --- Servers that answer nothing, or late -------------------------------------

class SilentServer : public TransferFaultTest, public ::testing::WithParamInterface<int> {};

// Stop pressed while the pass waits on a frozen server: the wait gives up
// within seconds, not at the idle limit; the file in flight is abandoned
// with its source whole, and the pass ends as a stop, with no line of its
// own and one signal taken.
TEST_P(SilentServer, StopEndsTheWaitWithinSeconds) {
  const int direction = GetParam();
  putSource(direction, "big", pattern(12u << 20, 5));
  const Sums sources = sumsOf(from(direction));
  opts.idleTimeout = 30s;
  opts.stopRequested = [this] { return h.stop.size() > 0; };
  Clock::time_point pressed{};
  std::thread stopper;
  const core::Status s = pass(setup(direction), [&](int call) {
    if (call != 1) return;
    server->pauseConnections(true);
    stopper = std::thread([&] {
      std::this_thread::sleep_for(1s);
      pressed = Clock::now();
      h.stop.put();
      h.stop.put();
    });
  });
  const Clock::time_point ended = Clock::now();
  if (stopper.joinable()) stopper.join();
  server->pauseConnections(false);

  EXPECT_EQ(s.message(), core::kStopping) << joined(h.messages);
  EXPECT_LT(ended - pressed, 3s) << "Stop waited for the silent server";
  EXPECT_LT(closeTime, 2s);
  expectNothingLost(sources, from(direction), to(direction));
  EXPECT_TRUE(wholeAt(from(direction), "big", sources.at("big")));
  EXPECT_TRUE(h.messages.empty()) << joined(h.messages);
  EXPECT_EQ(h.stop.size(), 1u) << "the pass takes one signal, as at a stop check";
}

// The SFTP process is busy (frozen) longer than the idle limit, as with a
// flush to a slow disk, while the connection answers keepalives: the pass
// waits for it and moves the file, instead of failing at every pass.
TEST_P(SilentServer, BusyServerThatAnswersKeepalivesIsWaitedFor) {
  const int direction = GetParam();
  putSource(direction, "slow", pattern(3u << 20, 6));
  const Sums sources = sumsOf(from(direction));
  constexpr auto kIdle = 3s;
  constexpr auto kBusy = 3 * kIdle;
  opts.idleTimeout = kIdle;
  std::thread thaw;
  const core::Status s = pass(setup(direction), [&](int call) {
    if (call != 1) return;
    server->pauseSftp(true);
    thaw = std::thread([&] {
      std::this_thread::sleep_for(kBusy);
      server->pauseSftp(false);
    });
  });
  if (thaw.joinable()) thaw.join();

  EXPECT_FALSE(s) << s.message() << joined(h.messages);
  EXPECT_GE(passTime, kBusy) << "the server was not held";
  expectNothingLost(sources, from(direction), to(direction));
  EXPECT_TRUE(wholeAt(to(direction), "slow", sources.at("slow")));
  EXPECT_EQ(h.messages, std::vector<std::string>{movedLine(direction, "slow")});
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentServer, ::testing::Values(kUp, kDown), [](const auto& info) {
  return info.param == kUp ? "Upload" : "Download";
});

// --- Full file systems --------------------------------------------------------

// Three files of 3 MiB towards a file system with room for two: the third
// fails part-way and stays whole at its source.
class FullDestination : public TransferFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(FullDestination, StopsThePassAndKeepsTheSource) {
  const int direction = GetParam();
  const std::string full = to(direction);
  Tmpfs fs(full, (7u << 20), direction == kUp ? uidOf(server->user()) : 0);
  QBX_NEED(fs.mounted(), fs.why());
  for (int i = 0; i < 3; ++i) putSource(direction, "f" + std::to_string(i), pattern(3u << 20, i));
  const Sums sources = sumsOf(from(direction));

  const core::Status s = pass(setup(direction));
  ASSERT_TRUE(s) << "the pass reported success:" << joined(h.messages);
  expectNothingLost(sources, from(direction), full);
  EXPECT_EQ(LocalScratch::names(from(direction)).size(), 1u) << joined(h.messages);
  EXPECT_EQ(countStarting(h.messages, movedLine(direction, "f").substr(0, 10)), 2)
      << joined(h.messages);
  ASSERT_FALSE(h.messages.empty());
  EXPECT_EQ(h.messages.back().rfind(errorPrefix(direction), 0), 0u) << h.messages.back();
}

INSTANTIATE_TEST_SUITE_P(Faults, FullDestination, ::testing::Values(kUp, kDown),
                         [](const auto& info) {
                           return std::string(info.param == kUp ? "RemoteFull" : "LocalFull");
                         });

// --- Refusals -----------------------------------------------------------------

TEST_F(TransferFaultTest, RemoteFileThatMayBeReadButNotRemovedIsKept) {
  // A folder of root's: the test user reads the file but cannot remove it.
  remote = scratch.dir("root-owned");
  ::chmod(scratch.root.c_str(), 0755);
  ::chmod(remote.c_str(), 0755);
  LocalScratch::write(remote + "/kept", pattern(70000, 4));
  ::chmod((remote + "/kept").c_str(), 0644);
  const Sums sources = sumsOf(remote);

  const core::Status s = pass(setup(kDown));
  ASSERT_TRUE(s);
  expectNothingLost(sources, remote, local);
  EXPECT_TRUE(wholeAt(local, "kept", sources.at("kept")));
  EXPECT_TRUE(wholeAt(remote, "kept", sources.at("kept")));
  ASSERT_EQ(h.messages.size(), 1u) << joined(h.messages);
  EXPECT_EQ(h.messages[0].rfind("Error failed to remove remote file: ", 0), 0u) << h.messages[0];
}

// The download as the unprivileged test user (root ignores folder modes), in
// a child process; gives the child's log lines.
std::vector<std::string> receiveAsUser(const core::Transfer& tr, const core::ConnectOptions& opts,
                                       uid_t uid) {
  int fds[2];
  if (::pipe(fds) != 0) return {"<pipe failed>"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(uid) != 0 && ::setgid(65534) != 0) ::_exit(3);
    if (::setuid(uid) != 0) ::_exit(3);
    PassHarness h;
    std::unique_ptr<core::Session> session;
    if (!core::connect(tr, opts, h.log, session)) {
      (void)core::receive(tr, session->sftp(), h.ctx);
      session->close();
    }
    std::string out;
    for (const std::string& m : h.messages) out += m + "\n";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(TransferFaultTest, LocalFolderWithoutWritePermissionKeepsTheRemoteFile) {
  const uid_t uid = uidOf(server->user());
  QBX_NEED(::geteuid() == 0 && uid != 0, "needs root and the test user to drop privileges");
  putSource(kDown, "wanted", pattern(5000, 5));
  const Sums sources = sumsOf(remote);
  ::chmod(scratch.root.c_str(), 0755);
  ASSERT_EQ(::chown(local.c_str(), uid, uid), 0);
  ASSERT_EQ(::chmod(local.c_str(), 0555), 0);
  const std::string hosts = scratch.dir("hosts");
  ASSERT_EQ(::chown(hosts.c_str(), uid, uid), 0);
  opts.knownHostsPath = hosts + "/known_hosts";
  ASSERT_TRUE(server->recordHostKey(opts.knownHostsPath));

  const std::vector<std::string> lines = receiveAsUser(setup(kDown), opts, uid);
  expectNothingLost(sources, remote, local);
  EXPECT_TRUE(wholeAt(remote, "wanted", sources.at("wanted")));
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].rfind("Error can not open local file: ", 0), 0u) << lines[0];
  ::chmod(local.c_str(), 0755);
}

// --- A server that refuses fsync@openssh.com ------------------------------------

// The server lists the extension but refuses every request for it. Either
// the upload does without it, or it stops with a clear line and keeps the
// source: never a removed source without a whole copy. The download does not
// need the server's fsync.
TEST_F(TransferFaultTest, ServerRefusingFsyncLosesNothingBothWays) {
  qbx::test::TestSshd plain(qbx::test::SshdVariant::NoFsync);
  QBX_START_SSHD(plain);
  core::Transfer up = plain.transfer(local, kUp);
  up.Name = "Job";
  up.RemoteDir = plain.makeRemoteDir("nofsync");
  for (int i = 0; i < 3; ++i)
    LocalScratch::write(local + "/n" + std::to_string(i), pattern(300000 * i + 1, i));
  const Sums sources = sumsOf(local);

  std::unique_ptr<core::Session> session;
  ASSERT_FALSE(core::connect(up, opts, h.log, session));
  const core::Status sent = core::send(up, session->sftp(), h.ctx);
  expectNothingLost(sources, local, up.RemoteDir);
  if (sent) {
    ASSERT_EQ(h.messages.size(), 1u) << joined(h.messages);
    EXPECT_EQ(h.messages[0].rfind("Error while sending: ", 0), 0u) << h.messages[0];
    EXPECT_EQ(sumsOf(local), sources);
    std::printf("a server refusing fsync@openssh.com: the upload stops: %s\n",
                h.messages[0].c_str());
  } else {
    EXPECT_EQ(sumsOf(up.RemoteDir), sources);
    EXPECT_EQ(countStarting(h.messages, "Job send '"), 3) << joined(h.messages);
  }
  session->close();

  // Whatever went up comes back down.
  h.messages.clear();
  const Sums remoteSums = sumsOf(up.RemoteDir);
  core::Transfer down = up;
  down.Direction = kDown;
  std::unique_ptr<core::Session> again;
  ASSERT_FALSE(core::connect(down, opts, h.log, again));
  EXPECT_FALSE(core::receive(down, again->sftp(), h.ctx)) << joined(h.messages);
  again->close();
  expectNothingLost(remoteSums, up.RemoteDir, local);
  EXPECT_TRUE(LocalScratch::names(up.RemoteDir).empty());
  EXPECT_EQ(countStarting(h.messages, "Job received '"), static_cast<int>(remoteSums.size()));
}

// --- Names ------------------------------------------------------------------------

struct HardName {
  const char* label;
  std::string name;
  bool movesDown;  // the download passes over names that would not land in the folder
};

const HardName kNames[] = {
    {"Spaces", "  two  spaces  ", true},      {"Quotes", "it's \"quoted\"", true},
    {"Backslash", "back\\slash", false},      {"LeadingDash", "-rf", true},
    {"LineFeed", "line\nfeed", true},         {"NotUtf8", "bytes \xff\xfe\x80 here", true},
    {"Longest", std::string(255, 'n'), true},
};

class HardNames : public TransferFaultTest,
                  public ::testing::WithParamInterface<std::tuple<HardName, int>> {};

TEST_P(HardNames, MoveWholeWithOneClearLine) {
  const auto& [hard, direction] = GetParam();
  putSource(direction, hard.name, pattern(12345, 6));
  putSource(direction, "plain", pattern(100, 7));
  const Sums sources = sumsOf(from(direction));

  const core::Status s = pass(setup(direction));
  EXPECT_FALSE(s) << joined(h.messages);
  expectNothingLost(sources, from(direction), to(direction));
  const bool moves = direction == kUp || hard.movesDown;
  EXPECT_EQ(wholeAt(to(direction), hard.name, sources.at(hard.name)), moves);
  EXPECT_EQ(LocalScratch::exists(from(direction) + "/" + hard.name), !moves);

  // One line per moved file, each a line of its own.
  EXPECT_EQ(h.messages.size(), moves ? 2u : 1u) << joined(h.messages);
  // A line feed in a name never starts a line of its own in the log.
  const bool control = hard.name.find_first_of("\n\r") != std::string::npos;
  for (const std::string& m : h.messages)
    EXPECT_EQ(m.find_first_of("\n\r"), std::string::npos) << m;
  if (moves && !control) {
    EXPECT_NE(std::find(h.messages.begin(), h.messages.end(), movedLine(direction, hard.name)),
              h.messages.end())
        << joined(h.messages);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HardNames,
                         ::testing::Combine(::testing::ValuesIn(kNames),
                                            ::testing::Values(kUp, kDown)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == kUp ? "Upload" : "Download");
                         });

}  // namespace
