// SPDX-License-Identifier: MIT
// The run controller against the private sshd: the order of the lines and
// state changes, how a run ends, and what a stop leaves behind. Copies are
// held at a gate (a wrapper around the real session) so that a stop lands
// inside a file without depending on timing.

#include "run/run_controller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run/activity_log.h"
#include "ssh/session.h"
#include "support/faulty_agent.h"
#include "support/test_sshd.h"
#include "transfer/pass_context.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLongEnough = 60s;  // a bound for hangs, never reached when all is well
// How long a download watches each file before it moves it: shorter than the
// ten seconds a user's run waits, so that every download here does not.
constexpr auto kRemoteSettle = 300ms;

// Records every observer call as one event: the log line's message (time
// stamp and "\r\n" taken off), "<clear>", "<running>" or "<stopped>".
class Recorder final : public RunObserver {
 public:
  void appendLog(const std::string& line) override {
    EXPECT_TRUE(line.ends_with("\r\n")) << line;
    // "YYYY-MM-DD HH:MM:SS[.f] +HHMM ABBR message\r\n": the message follows
    // the fourth blank.
    std::size_t at = 0;
    for (int blanks = 0; blanks < 4 && at != std::string::npos; ++blanks) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    ASSERT_NE(at, std::string::npos) << line;
    add(line.substr(at, line.size() - at - 2));
  }
  void clearLog() override { add("<clear>"); }
  void setRunning(bool running) override { add(running ? "<running>" : "<stopped>"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLongEnough, [&] { return done(events_); });
  }

 private:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Shared between a test and the sessions its connector makes; held by
// shared_ptr because a run the test gave up on may still use it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;  // hold the first data call of the first file
  bool released = false;
  std::string heldPath;  // the file held, once one is
  int dials = 0;
  int closes = 0;

  void enter(const std::string& path) {
    std::unique_lock lock(mutex);
    if (!hold || !heldPath.empty()) return;
    heldPath = path;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLongEnough, [&] { return pred(*this); });
  }
  int dialCount() {
    std::lock_guard lock(mutex);
    return dials;
  }
};

class GatedFile final : public SftpFile {
 public:
  GatedFile(std::unique_ptr<SftpFile> real, std::shared_ptr<Gate> gate, std::string path)
      : real_(std::move(real)), gate_(std::move(gate)), path_(std::move(path)) {}
  Status read(char* buf, std::size_t size, std::size_t& got) override {
    gate_->enter(path_);
    return real_->read(buf, size, got);
  }
  Status write(const char* buf, std::size_t size) override {
    gate_->enter(path_);
    return real_->write(buf, size);
  }
  Status fsync() override { return real_->fsync(); }
  Status fstat(RemoteAttributes& out) override { return real_->fstat(out); }
  Status close() override { return real_->close(); }

 private:
  std::unique_ptr<SftpFile> real_;
  std::shared_ptr<Gate> gate_;
  std::string path_;
};

class GatedClient final : public SftpClient {
 public:
  GatedClient(SftpClient& real, std::shared_ptr<Gate> gate) : real_(real), gate_(std::move(gate)) {}
  Status readDir(const std::string& path, std::vector<RemoteEntry>& out) override {
    return real_.readDir(path, out);
  }
  Status create(const std::string& path, std::unique_ptr<SftpFile>& out) override {
    return wrap(real_.create(path, out), path, out);
  }
  Status open(const std::string& path, std::unique_ptr<SftpFile>& out) override {
    return wrap(real_.open(path, out), path, out);
  }
  Status stat(const std::string& path, RemoteAttributes& out) override {
    return real_.stat(path, out);
  }
  Status remove(const std::string& path) override { return real_.remove(path); }
  Status rename(const std::string& from, const std::string& to) override {
    return real_.rename(from, to);
  }
  bool supportsPosixRename() const override { return real_.supportsPosixRename(); }
  bool connectionLost() const override { return real_.connectionLost(); }
  bool supportsFsync() const override { return real_.supportsFsync(); }

 private:
  Status wrap(Status st, const std::string& path, std::unique_ptr<SftpFile>& out) {
    if (!st && out) out = std::make_unique<GatedFile>(std::move(out), gate_, path);
    return st;
  }
  SftpClient& real_;
  std::shared_ptr<Gate> gate_;
};

class GatedSession final : public Session {
 public:
  GatedSession(std::unique_ptr<Session> real, std::shared_ptr<Gate> gate)
      : real_(std::move(real)), gate_(gate), client_(real_->sftp(), gate) {}
  SftpClient& sftp() override { return client_; }
  void close() override {
    real_->close();
    std::lock_guard lock(gate_->mutex);
    ++gate_->closes;
    gate_->changed.notify_all();
  }

 private:
  std::unique_ptr<Session> real_;
  std::shared_ptr<Gate> gate_;
  GatedClient client_;
};

Connector gatedConnector(std::shared_ptr<Gate> gate, ConnectOptions opts) {
  return [gate, opts](const Transfer& tr, ActivityLog& log, std::unique_ptr<Session>& out) {
    {
      std::lock_guard lock(gate->mutex);
      ++gate->dials;
      gate->changed.notify_all();
    }
    std::unique_ptr<Session> real;
    Status st = connect(tr, opts, log, real);
    if (!st) out = std::make_unique<GatedSession>(std::move(real), gate);
    return st;
  };
}

void writeFile(const fs::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, fill);
}

// A loopback port with nobody listening: bound, read back, and let go.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RunControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    QBX_START_SSHD(*server_);
    std::string tmpl = (fs::temp_directory_path() / "qbx-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    opts_.knownHostsPath = (dir_ / "known_hosts").string();
    gate_ = std::make_shared<Gate>();
    config_.ExecMode = 0;
    config_.Interval = 5;
  }
  void TearDown() override {
    if (gate_) gate_->release();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A setup named `name` over a fresh local folder and a fresh remote one.
  std::shared_ptr<Transfer> setup(const std::string& name, int direction) {
    auto tr = std::make_shared<Transfer>(server_->transfer((dir_ / name).string(), direction));
    tr->TrID = name;
    tr->Name = name;
    tr->RemoteDir = server_->makeRemoteDir(name + "-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter_++));
    fs::create_directories(tr->LocalDir);
    return tr;
  }
  // The folder a setup's files come from.
  static fs::path source(const Transfer& tr) {
    return tr.Direction == 0 ? fs::path(tr.LocalDir) : fs::path(tr.RemoteDir);
  }
  static fs::path destination(const Transfer& tr) {
    return tr.Direction == 0 ? fs::path(tr.RemoteDir) : fs::path(tr.LocalDir);
  }
  void putSourceFile(const Transfer& tr, const std::string& name, std::size_t size, char fill) {
    writeFile(source(tr) / name, size, fill);
    if (tr.Direction != 0) server_->chownToUser(source(tr) / name);
    // A pass leaves a freshly modified source alone, since it may still be
    // written.
    fs::last_write_time(source(tr) / name,
                        fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }

  std::unique_ptr<RunController> controller(std::chrono::nanoseconds unit = 1h) {
    RunSettings settings;
    settings.connect = opts_;
    settings.connector = gatedConnector(gate_, opts_);
    settings.intervalUnit = unit;
    settings.pass.remoteSettle = kRemoteSettle;
    return std::make_unique<RunController>(recorder_, config_, std::move(settings));
  }

  static std::unique_ptr<qbx::test::TestSshd> server_;
  inline static int counter_ = 0;
  fs::path dir_;
  ConnectOptions opts_;
  std::shared_ptr<Gate> gate_;
  Config config_;
  Recorder recorder_;
};

std::unique_ptr<qbx::test::TestSshd> RunControllerTest::server_;

const std::vector<std::string> kStoppedAtOnce = {
    "<clear>", "Started", "<running>", "Stop pressed... please wait", "Finished.", "<stopped>"};

// A run stopped at once, after its setup `name` had recorded the host key of
// `server` (every test starts with a fresh known-host file).
std::vector<std::string> stoppedAtOnceAfterRecording(const qbx::test::TestSshd& server,
                                                     const std::string& name) {
  return {"<clear>",
          "Started",
          "<running>",
          server.recordedKeyLine(name),
          "Stop pressed... please wait",
          "Finished.",
          "<stopped>"};
}

TEST_F(RunControllerTest, EmptyListInSingleModeStartsAndFinishes) {
  auto run = controller();
  ASSERT_TRUE(run->start({}));
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"<clear>", "Started", "<running>",
                                                          "Finished.", "<stopped>"}));
  EXPECT_FALSE(run->isRunning());
  EXPECT_EQ(gate_->dialCount(), 0);
}

TEST_F(RunControllerTest, EmptyListInRepeatedModeWaitsUntilStopped) {
  config_.ExecMode = 1;
  config_.Interval = 1;  // one hour with this unit: only a stop ends the wait
  auto run = controller(1h);
  ASSERT_TRUE(run->start({}));
  EXPECT_FALSE(run->waitForEnd(200ms)) << "a repeated run ended by itself";
  run->stop();
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);
  EXPECT_EQ(recorder_.events(), kStoppedAtOnce);
}

// A damaged record may hold any mode but 0, and any interval.
struct ModeCase {
  const char* name;
  std::int32_t execMode;
  std::int32_t interval;
};

class RepeatedModeTest : public RunControllerTest,
                         public ::testing::WithParamInterface<ModeCase> {};

// Every mode but 0 repeats. Where the interval is not positive the unit is
// an hour, so a third dial shows that no pause came between the passes; the
// empty folder makes no stop check of its own, so only the run itself can
// take the stop between passes.
TEST_P(RepeatedModeTest, RepeatsAndStops) {
  config_.ExecMode = GetParam().execMode;
  config_.Interval = GetParam().interval;
  auto tr = setup("mode", 0);
  auto run = controller(GetParam().interval > 0 ? 10ms : 1h);
  ASSERT_TRUE(run->start({tr}));
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return g.dials >= 3; }));
  run->stop();
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);
  EXPECT_EQ(recorder_.events(), stoppedAtOnceAfterRecording(*server_, "mode"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RepeatedModeTest,
    ::testing::Values(ModeCase{"Repeated", 1, 1}, ModeCase{"ExecMode2", 2, 1},
                      ModeCase{"NegativeMode", -1, 1}, ModeCase{"IntervalZero", 1, 0},
                      ModeCase{"IntervalNegative", 1, -5},
                      ModeCase{"IntervalMinimum", 1, std::numeric_limits<std::int32_t>::min()}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest interval must still wait (not overflow into "no pause").
TEST_F(RunControllerTest, HugeIntervalStillWaits) {
  config_.ExecMode = 1;
  config_.Interval = std::numeric_limits<std::int32_t>::max();
  auto tr = setup("huge", 0);
  RunSettings settings;
  settings.connector = gatedConnector(gate_, opts_);  // a minute per unit, as shipped
  RunController run(recorder_, config_, std::move(settings));
  ASSERT_TRUE(run.start({tr}));
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return g.closes >= 1; }));
  EXPECT_FALSE(run.waitForEnd(300ms));
  EXPECT_EQ(gate_->dialCount(), 1);
  run.stop();
  EXPECT_EQ(run.waitForEnd(kLongEnough), RunEnd::Stopped);
}

class FirstSetupFailsTest : public RunControllerTest,
                            public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(FirstSetupFailsTest, ItsLineAndTheSetupsNotRunStandBetweenStartedAndFinished) {
  config_.ExecMode = GetParam();
  config_.Interval = 1;
  auto bad = setup("bad", 0);
  bad->Port = closedPort();
  auto second = setup("second", 0);
  auto third = setup("third", 1);
  putSourceFile(*second, "a.txt", 10, 'a');
  putSourceFile(*third, "b.txt", 10, 'b');

  auto run = controller(10ms);
  ASSERT_TRUE(run->start({bad, second, third}));
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Failed);

  std::vector<std::string> events = recorder_.events();
  ASSERT_EQ(events.size(), 7u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[3].rfind(
                "Error unable to connect to [127.0.0.1:" + std::to_string(bad->Port) + "]: ", 0),
            0u)
      << events[3];
  events[3] = "<error>";
  // The setups the error kept from running are named.
  EXPECT_EQ(events, (std::vector<std::string>{"<clear>", "Started", "<running>", "<error>",
                                              "Not run because of the error: 'second', 'third'",
                                              "Finished.", "<stopped>"}));
  EXPECT_EQ(gate_->dialCount(), 1);
  EXPECT_TRUE(fs::exists(source(*second) / "a.txt"));
  EXPECT_TRUE(fs::exists(source(*third) / "b.txt"));
}

INSTANTIATE_TEST_SUITE_P(SingleAndRepeated, FirstSetupFailsTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Single" : "Repeated"; });

TEST_F(RunControllerTest, MovesEverySetupInListOrder) {
  auto up = setup("up", 0);
  auto down = setup("down", 1);
  putSourceFile(*up, "u1", 100, 'u');
  putSourceFile(*down, "d1", 200, 'd');
  auto run = controller();
  ASSERT_TRUE(run->start({up, down}));
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  EXPECT_EQ(
      recorder_.events(),
      (std::vector<std::string>{"<clear>", "Started", "<running>", server_->recordedKeyLine("up"),
                                "up send 'u1'", "down received 'd1'", "Finished.", "<stopped>"}));
  EXPECT_EQ(fs::file_size(destination(*up) / "u1"), 100u);
  EXPECT_EQ(fs::file_size(destination(*down) / "d1"), 200u);
  EXPECT_FALSE(fs::exists(source(*up) / "u1"));
  EXPECT_FALSE(fs::exists(source(*down) / "d1"));
  EXPECT_EQ(gate_->closes, 2);
}

class StopDuringCopyTest : public RunControllerTest,
                           public ::testing::WithParamInterface<std::int32_t> {};

// The stop lands while the first file is held inside its copy: that file is
// finished and its source removed, the other one is not touched, and the
// lines come in the order Stop, file, Finished.
TEST_P(StopDuringCopyTest, FinishesTheFileAndLeavesTheNext) {
  const std::int32_t direction = GetParam();
  auto tr = setup("copy", direction);
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 7;
  putSourceFile(*tr, "f1", kSize, '1');
  putSourceFile(*tr, "f2", kSize, '2');
  gate_->hold = true;

  auto run = controller();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return !g.heldPath.empty(); }));
  run->stop();
  gate_->release();
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);

  std::string moved = fs::path(gate_->heldPath).filename().string();
  // An upload writes under a temporary name, ".<name>.qbx-<16 hex>".
  constexpr std::size_t kTempSuffix = 5 + 16;
  if (moved.size() > kTempSuffix + 1 && moved[0] == '.' &&
      moved.compare(moved.size() - kTempSuffix, 5, ".qbx-") == 0)
    moved = moved.substr(1, moved.size() - 1 - kTempSuffix);
  const std::string left = moved == "f1" ? "f2" : "f1";
  const std::string line =
      direction == 0 ? "copy send '" + moved + "'" : "copy received '" + moved + "'";
  EXPECT_EQ(
      recorder_.events(),
      (std::vector<std::string>{"<clear>", "Started", "<running>", server_->recordedKeyLine("copy"),
                                "Stop pressed... please wait", line, "Finished.", "<stopped>"}));
  EXPECT_EQ(fs::file_size(destination(*tr) / moved), kSize);
  EXPECT_FALSE(fs::exists(source(*tr) / moved));
  EXPECT_EQ(fs::file_size(source(*tr) / left), kSize);
  EXPECT_FALSE(fs::exists(destination(*tr) / left));
  EXPECT_EQ(gate_->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(UploadAndDownload, StopDuringCopyTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Upload" : "Download"; });

// Stop pressed while the run waits for an SSH agent that never answers (one
// waiting for a confirmation nobody gives): the run ends at once, as at any
// stop, instead of hanging with its run lock taken.
TEST_F(RunControllerTest, StopEndsARunWaitingForASilentAgent) {
  qbx::test::TestSshd server(qbx::test::SshdVariant::PublicKey);
  QBX_START_SSHD(server);
  qbx::test::FaultyAgent agent(dir_, qbx::test::AgentFault::Silent);
  std::string why;
  ASSERT_TRUE(agent.start(why)) << why;
  auto tr = std::make_shared<Transfer>(server.transfer((dir_ / "agent").string(), 0));
  fs::create_directories(tr->LocalDir);
  putSourceFile(*tr, "f1", 10, '1');
  RunSettings settings;
  settings.connect = opts_;
  settings.connect.agentTimeout = 1h;
  RunController run(recorder_, config_, std::move(settings));
  ASSERT_TRUE(run.start({tr}));
  for (int i = 0; i < 400 && agent.requests() == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(agent.requests(), 1);
  run.stop();
  EXPECT_EQ(run.waitForEnd(5s), RunEnd::Stopped) << "the run still waits for the agent";
  // The key was recorded before the agent was asked.
  EXPECT_EQ(recorder_.events(), stoppedAtOnceAfterRecording(server, "test"));
  EXPECT_TRUE(fs::exists(source(*tr) / "f1"));
}

// Stop pressed again and again while the run takes no signal: the queue
// fills, further signals are dropped, and the caller never blocks.
TEST_F(RunControllerTest, StopNeverBlocksOnAFullQueue) {
  auto tr = setup("full", 0);
  putSourceFile(*tr, "f1", 1000, '1');
  putSourceFile(*tr, "f2", 1000, '2');
  gate_->hold = true;
  auto run = controller();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return !g.heldPath.empty(); }));
  for (int i = 0; i < 15; ++i) run->stop();  // room for 20 signals: 30 offered
  gate_->release();
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);
  EXPECT_TRUE(fs::exists(source(*tr) / "f2"));
}

TEST_F(RunControllerTest, StopRightAfterStartReachesTheRun) {
  auto tr = setup("early", 0);
  putSourceFile(*tr, "f1", 1000, '1');
  auto run = controller();
  ASSERT_TRUE(run->start({tr}));
  run->stop();
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);
  EXPECT_TRUE(fs::exists(source(*tr) / "f1"));
  EXPECT_FALSE(fs::exists(destination(*tr) / "f1"));
}

TEST_F(RunControllerTest, LeftoverSignalDoesNotReachTheNextRun) {
  config_.ExecMode = 1;
  config_.Interval = 1;
  auto run = controller(1h);
  ASSERT_TRUE(run->start({}));
  run->stop();  // two signals: the wait takes one, one is left over
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);

  config_.ExecMode = 0;
  auto tr = setup("next", 0);
  putSourceFile(*tr, "f1", 10, '1');
  ASSERT_TRUE(run->start({tr}));
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  const std::vector<std::string> events = recorder_.events();
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(events.end() - 7, events.end()),
      (std::vector<std::string>{"<clear>", "Started", "<running>", server_->recordedKeyLine("next"),
                                "next send 'f1'", "Finished.", "<stopped>"}));
  EXPECT_FALSE(fs::exists(source(*tr) / "f1"));
}

TEST_F(RunControllerTest, EachRunClearsTheLogFirst) {
  auto run = controller();
  ASSERT_TRUE(run->start({}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  ASSERT_TRUE(run->start({}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  const std::vector<std::string> once = {"<clear>", "Started", "<running>", "Finished.",
                                         "<stopped>"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(recorder_.events(), twice);
}

TEST_F(RunControllerTest, SwitchingToSingleDuringTheWaitEndsAfterOneMorePass) {
  config_.ExecMode = 1;
  config_.Interval = 1;
  auto tr = setup("switch", 0);
  auto run = controller(2s);
  ASSERT_TRUE(run->start({tr}));
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return g.closes >= 1; }));
  std::this_thread::sleep_for(300ms);  // the pass ends right after its close: now it waits
  config_.ExecMode = 0;
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  EXPECT_EQ(gate_->dialCount(), 2);
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"<clear>", "Started", "<running>",
                                                          server_->recordedKeyLine("switch"),
                                                          "Finished.", "<stopped>"}));
}

TEST_F(RunControllerTest, SecondStartIsRefusedWhileRunning) {
  config_.ExecMode = 1;
  config_.Interval = 1;
  auto run = controller(1h);
  ASSERT_TRUE(run->start({}));
  EXPECT_TRUE(run->isRunning());
  EXPECT_FALSE(run->start({setup("refused", 0)}));
  run->stop();
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);
  EXPECT_EQ(recorder_.events(), kStoppedAtOnce);
  EXPECT_EQ(gate_->dialCount(), 0);
}

TEST_F(RunControllerTest, TransferErrorEndsTheRun) {
  auto first = setup("first", 0);
  auto tr = setup("broken", 0);
  tr->RemoteDir += "/missing";
  putSourceFile(*tr, "f1", 10, '1');
  auto other = setup("other", 0);
  putSourceFile(*other, "f2", 10, '2');
  auto run = controller();
  ASSERT_TRUE(run->start({first, tr, other}));
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Failed);
  const std::vector<std::string> events = recorder_.events();
  ASSERT_EQ(events.size(), 8u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[3], server_->recordedKeyLine("first"));
  EXPECT_EQ(events[4].rfind("Error while sending: ", 0), 0u) << events[4];
  // Only the setups after the failing one count as not run.
  EXPECT_EQ(events[5], "Not run because of the error: 'other'");
  EXPECT_EQ(gate_->dialCount(), 2);
  EXPECT_EQ(gate_->closes, 2);
  EXPECT_TRUE(fs::exists(source(*tr) / "f1"));
  EXPECT_TRUE(fs::exists(source(*other) / "f2"));

  // A failure of the last setup leaves nothing unnamed.
  ASSERT_TRUE(run->start({first, tr}));
  EXPECT_EQ(run->waitForEnd(kLongEnough), RunEnd::Failed);
  const std::vector<std::string> again = recorder_.events();
  ASSERT_EQ(again.size(), 14u) << ::testing::PrintToString(again);
  EXPECT_EQ(again[11].rfind("Error while sending: ", 0), 0u) << again[11];
  EXPECT_EQ(again[12], "Finished.");
}

// A stray exception on the run's thread would end the process and leave the
// state "running"; the run ends as after an error instead.
TEST_F(RunControllerTest, ExceptionInTheRunEndsItLikeAnError) {
  RunSettings settings;
  settings.connector = [](const Transfer&, ActivityLog&, std::unique_ptr<Session>&) -> Status {
    throw std::runtime_error("boom");
  };
  RunController run(recorder_, config_, std::move(settings));
  ASSERT_TRUE(run.start({setup("throws", 0)}));
  EXPECT_EQ(run.waitForEnd(kLongEnough), RunEnd::Failed);
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"<clear>", "Started", "<running>",
                                                          "Error boom", "Finished.", "<stopped>"}));
}

// The owner goes away while the run is inside a copy: the destructor
// returns without waiting, and the observer and the settings hear nothing
// more; the run ends by itself at its next stop check.
TEST_F(RunControllerTest, DestroyingTheControllerNeitherWaitsNorCallsBack) {
  auto tr = setup("gone", 0);
  putSourceFile(*tr, "f1", 1000, '1');
  putSourceFile(*tr, "f2", 1000, '2');
  gate_->hold = true;
  auto run = controller();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return !g.heldPath.empty(); }));
  const std::size_t before = recorder_.events().size();
  run.reset();  // the copy is still held: a waiting destructor would hang here
  gate_->release();
  ASSERT_TRUE(gate_->waitUntil([](Gate& g) { return g.closes >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder_.events().size(), before);
  EXPECT_TRUE(fs::exists(source(*tr) / "f2"));
}

// Ending the process in the middle of a copy: no crash, no wait, the source
// of the file in progress stays.
TEST_F(RunControllerTest, EndProcessDuringACopyKeepsTheSource) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto tr = setup("end", 0);
  putSourceFile(*tr, "f1", 1000, '1');
  EXPECT_EXIT(
      {
        gate_->hold = true;
        auto run = controller();
        run->start({tr});
        gate_->waitUntil([](Gate& g) { return !g.heldPath.empty(); });
        endProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(fs::exists(source(*tr) / "f1"));
}

// --- What a run tells besides its lines -----------------------------------

// Records the calls that inform about a run's state, plus the log messages
// and the running state, as one sequence: "setup:<TrID>" ("setup:" when
// none), "progress:<file> <done>/<total>", "next", "ended:<end>:<setup>",
// the log message, "<stopped>".
class StatusRecorder final : public RunObserver {
 public:
  void appendLog(const std::string& line) override {
    std::size_t at = 0;
    for (int blanks = 0; blanks < 4; ++blanks) at = line.find(' ', at) + 1;
    add(line.substr(at, line.size() - at - 2));
  }
  void clearLog() override {}
  void setRunning(bool running) override {
    if (!running) add("<stopped>");
  }
  void currentSetup(const std::string& trId, const std::string& name) override {
    EXPECT_EQ(trId, name);  // the tests name their setups by their IDs
    add("setup:" + trId);
  }
  void fileProgress(const FileProgress& p) override {
    add("progress:" + p.file + " " + std::to_string(p.bytesDone) + "/" +
        std::to_string(p.bytesTotal));
    std::lock_guard lock(mutex_);
    progress_.push_back(p);
  }
  void nextPass(std::chrono::system_clock::time_point at) override {
    {
      std::lock_guard lock(mutex_);
      nextPassAt_.push_back(at);
    }
    add("next");
  }
  void runEnded(const RunOutcome& outcome) override {
    static const char* const kEnds[] = {"Completed", "Stopped", "Failed"};
    {
      std::lock_guard lock(mutex_);
      outcome_ = outcome;
    }
    add(std::string("ended:") + kEnds[static_cast<int>(outcome.end)] + ":" + outcome.setup);
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<FileProgress> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::chrono::system_clock::time_point> nextPassAt() const {
    std::lock_guard lock(mutex_);
    return nextPassAt_;
  }
  RunOutcome outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  bool waitFor(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLongEnough, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<FileProgress> progress_;
  std::vector<std::chrono::system_clock::time_point> nextPassAt_;
  RunOutcome outcome_;
};

class RunStatusTest : public RunControllerTest {
 protected:
  std::unique_ptr<RunController> watched(std::chrono::nanoseconds unit = 1h) {
    RunSettings settings;
    settings.connect = opts_;
    settings.connector = gatedConnector(gate_, opts_);
    settings.intervalUnit = unit;
    settings.pass.remoteSettle = kRemoteSettle;
    settings.keptLogPath = keptLog().string();
    return std::make_unique<RunController>(status_, config_, std::move(settings));
  }
  fs::path keptLog() const { return dir_ / "quorbelix.log"; }

  StatusRecorder status_;
};

TEST_F(RunStatusTest, ASinglePassTellsEachSetupEachFileAndItsEnd) {
  auto up = setup("up", 0);
  auto down = setup("down", 1);
  auto empty = setup("empty", 0);
  putSourceFile(*up, "u1", 100, 'u');
  putSourceFile(*down, "d1", 200, 'd');
  auto run = watched();
  ASSERT_TRUE(run->start({up, down, empty}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  EXPECT_EQ(status_.events(),
            (std::vector<std::string>{"Started", "setup:up", server_->recordedKeyLine("up"),
                                      "progress:u1 0/100", "progress:u1 100/100", "up send 'u1'",
                                      "setup:down", "progress:d1 0/200", "progress:d1 200/200",
                                      "down received 'd1'", "setup:empty", "setup:", "Finished.",
                                      "setup:", "ended:Completed:", "<stopped>"}));
  const RunOutcome outcome = status_.outcome();
  EXPECT_TRUE(outcome.reason.empty());
  EXPECT_LE(std::chrono::system_clock::now() - outcome.endedAt, kLongEnough);
}

TEST_F(RunStatusTest, ARepeatedRunTellsWhenItsNextPassComes) {
  config_.ExecMode = 1;
  config_.Interval = 2;  // two hours with this unit
  auto tr = setup("rep", 0);
  auto run = watched(1h);
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_TRUE(status_.waitFor("next"));
  const auto after = std::chrono::system_clock::now();
  run->stop();
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Stopped);
  EXPECT_EQ(status_.events(),
            (std::vector<std::string>{"Started", "setup:rep", server_->recordedKeyLine("rep"),
                                      "setup:", "next", "Stop pressed... please wait", "Finished.",
                                      "setup:", "ended:Stopped:", "<stopped>"}));
  const auto at = status_.nextPassAt().at(0);
  EXPECT_GE(at, before + 2h);
  EXPECT_LE(at, after + 2h);
}

TEST_F(RunStatusTest, AConnectionErrorNamesItsSetupAndReason) {
  auto good = setup("good", 0);
  auto bad = setup("bad", 0);
  bad->Port = closedPort();
  auto run = watched();
  ASSERT_TRUE(run->start({good, bad}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Failed);
  const RunOutcome outcome = status_.outcome();
  EXPECT_EQ(outcome.end, RunEnd::Failed);
  EXPECT_EQ(outcome.setup, "bad");
  // The reason is the error itself, which the log line wraps.
  ASSERT_FALSE(outcome.reason.empty());
  const std::vector<std::string> events = status_.events();
  const auto line = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("Error unable to connect to ", 0) == 0;
  });
  ASSERT_NE(line, events.end());
  EXPECT_TRUE(line->ends_with(": " + outcome.reason)) << *line << " / " << outcome.reason;
  EXPECT_EQ(events.at(events.size() - 2), "ended:Failed:bad");
}

TEST_F(RunStatusTest, ATransferErrorNamesItsSetupAndReason) {
  auto tr = setup("broken", 0);
  tr->RemoteDir += "/missing";
  putSourceFile(*tr, "f1", 10, '1');
  auto run = watched();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Failed);
  const RunOutcome outcome = status_.outcome();
  EXPECT_EQ(outcome.setup, "broken");
  const std::vector<std::string> events = status_.events();
  const std::string expectedLine = "Error while sending: " + outcome.reason;
  EXPECT_NE(std::find(events.begin(), events.end(), expectedLine), events.end())
      << ::testing::PrintToString(events);
}

class RealProgressTest : public RunStatusTest,
                         public ::testing::WithParamInterface<std::int32_t> {};

// Through the real server, a file of several chunks: its first and last
// report and, between them, never more than the chunks; bytes only grow.
TEST_P(RealProgressTest, ALargeFileReportsFromNothingToAll) {
  auto tr = setup("large", GetParam());
  constexpr std::size_t kSize = 10 * 1024 * 1024 + 5;
  putSourceFile(*tr, "large.bin", kSize, 'L');
  auto run = watched();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  const std::vector<FileProgress> reports = status_.progress();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LE(reports.size(), 2u + kSize / kCopyChunk);
  EXPECT_EQ(reports.front().bytesDone, 0u);
  EXPECT_EQ(reports.back().bytesDone, kSize);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].setup, "large");
    EXPECT_EQ(reports[i].file, "large.bin");
    EXPECT_EQ(reports[i].bytesTotal, kSize);
    if (i > 0) {
      EXPECT_GT(reports[i].bytesDone, reports[i - 1].bytesDone);
      EXPECT_GE(reports[i].elapsed, reports[i - 1].elapsed);
    }
  }
  EXPECT_EQ(fs::file_size(destination(*tr) / "large.bin"), kSize);
}

// Through the real server, many files of one chunk each: every file gives
// exactly its first and its last report, one right after the other, and no
// file is left out or told twice.
TEST_P(RealProgressTest, ManySmallFilesReportTheirFirstAndLastEach) {
  auto tr = setup("small", GetParam());
  constexpr std::size_t kFiles = 300;
  std::map<std::string, std::uint64_t> sizes;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    sizes[name] = i + 1;
    putSourceFile(*tr, name, i + 1, 's');
  }
  auto run = watched();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  const std::vector<FileProgress> reports = status_.progress();
  ASSERT_EQ(reports.size(), 2 * kFiles);
  std::set<std::string> told;
  for (std::size_t i = 0; i < reports.size(); i += 2) {
    const FileProgress& first = reports[i];
    const FileProgress& last = reports[i + 1];
    SCOPED_TRACE(first.file);
    ASSERT_EQ(sizes.count(first.file), 1u);
    EXPECT_TRUE(told.insert(first.file).second) << "told twice";
    EXPECT_EQ(last.file, first.file);
    EXPECT_EQ(first.setup, "small");
    EXPECT_EQ(first.bytesDone, 0u);
    EXPECT_EQ(first.bytesTotal, sizes[first.file]);
    EXPECT_EQ(last.bytesDone, sizes[first.file]);
    EXPECT_EQ(last.bytesTotal, sizes[first.file]);
    EXPECT_EQ(fs::file_size(destination(*tr) / first.file), sizes[first.file]);
  }
  EXPECT_EQ(told.size(), kFiles);
}

INSTANTIATE_TEST_SUITE_P(UploadAndDownload, RealProgressTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Upload" : "Download"; });

TEST_F(RunStatusTest, EveryLineAlsoGoesToTheKeptLog) {
  auto tr = setup("kept", 0);
  putSourceFile(*tr, "k1", 10, 'k');
  auto run = watched();
  ASSERT_TRUE(run->start({tr}));
  ASSERT_EQ(run->waitForEnd(kLongEnough), RunEnd::Completed);
  run->log("a line of the owner's");
  std::ifstream in(keptLog());
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.ends_with("\r")) << line;
    std::size_t at = 0;
    for (int blanks = 0; blanks < 4; ++blanks) at = line.find(' ', at) + 1;
    messages.push_back(line.substr(at));
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Started", server_->recordedKeyLine("kept"), "kept send 'k1'",
                                      "Finished.", "a line of the owner's"}));
}

}  // namespace
}  // namespace core
