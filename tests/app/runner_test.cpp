// SPDX-License-Identifier: MIT
// quorbelix-run as a user runs it: a child process with its own
// application-data folder (XDG_CONFIG_HOME), setups stored the way the window
// stores them, the private sshd, its standard output and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvo/store.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "support/test_sshd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLongEnough = 60s;

// What the runner's standard output is connected to.
enum class Output {
  Read,     // a pipe the test reads as the lines come
  Stalled,  // a pipe that is full before the runner starts and that nobody reads
  Closed,   // a pipe whose reading end is closed
  // The terminal of standard error: both streams on one screen, read as err().
  SameTerminal,
};

// The runner as a child process; stdout and stderr are read as they come.
// Standard error is a pipe, or with `stderrOnTerminal` a pseudo-terminal of
// kTerminalColumns columns.
class Runner {
 public:
  static constexpr int kTerminalColumns = 100;

  Runner(const std::vector<std::string>& args, const fs::path& configHome,
         Output output = Output::Read, bool stderrOnTerminal = false) {
    int out[2], err[2];
    if (::pipe(out) != 0) return;
    if (stderrOnTerminal) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = kTerminalColumns;
      if (::openpty(&err[0], &err[1], nullptr, nullptr, &size) != 0) return;
      // The terminal must hand the bytes over as they are ("\r" stays "\r").
      termios mode{};
      ::tcgetattr(err[1], &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(err[1], TCSANOW, &mode);
    } else if (::pipe(err) != 0) {
      return;
    }
    if (output == Output::Stalled) {
      // Fill the pipe without waiting, then make it blocking again for the runner.
      const int flags = ::fcntl(out[1], F_GETFL);
      ::fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
      const std::string filler(4096, '.');
      while (::write(out[1], filler.data(), filler.size()) > 0) {
      }
      ::fcntl(out[1], F_SETFL, flags);
    }
    if (output == Output::Closed) {
      ::close(out[0]);
      out[0] = -1;
    }
    if (output == Output::SameTerminal && stderrOnTerminal) {
      ::close(out[0]);
      ::close(out[1]);
      out[0] = -1;
      out[1] = ::dup(err[1]);
    }
    readOut_ = output == Output::Read;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (out[0] >= 0) ::close(out[0]);
      ::close(out[1]);
      ::close(err[0]);
      ::close(err[1]);
      ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
      std::vector<char*> argv;
      std::string exe = QBX_RUNNER;
      argv.push_back(exe.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Runner() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads until `text` is among the complete lines of stdout, or the output
  // ends, or time runs out.
  bool waitForLine(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLongEnough;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : lines()) {
        if (line.ends_with(text)) return true;
      }
      if (!readSome(100ms)) return false;
    }
    return false;
  }

  // Reads until `done` holds for what standard error has shown, or the
  // output ends, or time runs out.
  bool waitForError(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLongEnough;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(err_)) return true;
      if (!readSome(100ms)) return done(err_);
    }
    return false;
  }

  // Reads everything to the end and gives the exit status (-1 when the
  // runner did not exit normally within the time).
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + kLongEnough;
    while (std::chrono::steady_clock::now() < deadline && readSome(100ms)) {
    }
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    readSome(0ms);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return status_;
  }

  // Standard output as lines, each without its "\n".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (!out_.empty() && out_.back() != '\n') out.pop_back();  // incomplete
    return out;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // False when both streams have ended (standard output counts as ended
  // when it is not read).
  bool readSome(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{readOut_ ? outFd_ : -1, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) return false;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd_ : errFd_;
      if (fd < 0 || (i == 0 && !readOut_)) continue;
      if (fds[i].revents != 0) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fd);
          fd = -1;
          continue;
        }
      }
      open = true;
    }
    return open;
  }

  pid_t pid_ = -1;
  bool readOut_ = true;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// The message of a runner line: what follows the time stamp
// ("YYYY-MM-DD HH:MM:SS[.f] +HHMM ABBR ").
std::string messageOf(const std::string& line) {
  std::size_t at = 0;
  for (int blanks = 0; blanks < 4 && at != std::string::npos; ++blanks) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? "<no time stamp: " + line + ">" : line.substr(at);
}

std::vector<std::string> messagesOf(const Runner& r) {
  std::vector<std::string> out;
  for (const std::string& line : r.lines()) out.push_back(messageOf(line));
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qbx-runner-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    configHome_ = dir_ / "config";
    ::setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    ASSERT_TRUE(core::appDataDir(appDir_).isOk());
    ASSERT_EQ(fs::path(appDir_), configHome_ / "Brelloc" / "quorbelix");
    configPath_ = core::configPath(appDir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A setup stored the way the window stores it, over fresh folders.
  core::Transfer storeSetup(const std::string& name, int direction) {
    core::Transfer tr = server_->transfer((dir_ / name).string(), direction);
    tr.TrID = name + "-id";
    tr.Name = name;
    tr.RemoteDir = server_->makeRemoteDir(name + "-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter_++));
    fs::create_directories(tr.LocalDir);
    EXPECT_TRUE(core::storeTransfer(configPath_, tr).isOk());
    return tr;
  }
  void storeSettings(std::int32_t execMode, std::int32_t interval) {
    core::Config config;
    config.ExecMode = execMode;
    config.Interval = interval;
    ASSERT_TRUE(core::storeConfig(configPath_, config).isOk());
  }
  void putSourceFile(const core::Transfer& tr, const std::string& name, const std::string& data) {
    const fs::path dir = tr.Direction == 0 ? tr.LocalDir : tr.RemoteDir;
    writeFile(dir / name, data);
    if (tr.Direction != 0) server_->chownToUser(dir / name);
    // A pass leaves a freshly modified source alone, since it may still be
    // written.
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }

  static std::unique_ptr<qbx::test::TestSshd> server_;
  inline static int counter_ = 0;
  fs::path dir_;
  fs::path configHome_;
  std::string appDir_;
  std::string configPath_;
};

std::unique_ptr<qbx::test::TestSshd> RunnerTest::server_;

// --- Without a server -------------------------------------------------------

TEST_F(RunnerTest, HelpExplainsAndSucceeds) {
  Runner r({"--help"}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0);
  EXPECT_NE(r.out().find("Usage: quorbelix-run [--setup ID-OR-NAME] [--once]"), std::string::npos);
  EXPECT_NE(r.out().find("Exit status"), std::string::npos);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};

class RunnerUsageTest : public RunnerTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(RunnerUsageTest, ExitsWithTwoAndSaysWhy) {
  Runner r(GetParam().args, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 2);
  EXPECT_NE(r.err().find(GetParam().says), std::string::npos) << r.err();
  EXPECT_TRUE(r.out().empty()) << r.out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerUsageTest,
    ::testing::Values(UsageCase{"UnknownOption", {"--fast"}, "unknown argument '--fast'"},
                      UsageCase{"PasswordOption", {"--password", "x"}, "unknown argument"},
                      UsageCase{"SetupWithoutValue", {"--setup"}, "--setup needs"},
                      UsageCase{"EmptySetup", {"--setup="}, "--setup needs"},
                      UsageCase{"TwoSetups", {"--setup", "a", "--setup", "b"}, "more than once"},
                      UsageCase{"UnknownSetup", {"--setup", "nothing"}, "'nothing'"},
                      UsageCase{"ListWithSetup", {"--list", "--setup", "a"}, "--list takes no"},
                      UsageCase{"ListWithOnce", {"--list", "--once"}, "--list takes no"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, HelpNamesTheFilesAndACronLine) {
  Runner r({"--help"}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0);
  EXPECT_NE(r.out().find("data file  " + configPath_ + "\n"), std::string::npos) << r.out();
  EXPECT_NE(r.out().find("kept log   " + core::keptLogPath(appDir_) + "\n"), std::string::npos)
      << r.out();
  // Standard output discarded, standard error kept: cron mails the failures only.
  EXPECT_NE(
      r.out().find("30 2 * * * " + fs::canonical(QBX_RUNNER).string() + " --once >/dev/null\n"),
      std::string::npos)
      << r.out();
  EXPECT_EQ(r.out().find("2>&1"), std::string::npos) << r.out();
  EXPECT_NE(r.out().find("3 another run of these setups was going"), std::string::npos) << r.out();
  EXPECT_NE(r.out().find("--quiet"), std::string::npos);
  EXPECT_NE(r.out().find("--list"), std::string::npos);
}

TEST_F(RunnerTest, VersionAnswers) {
  Runner r({"--version"}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0);
  const std::string number =
      std::string(core::kVersionText).substr(std::string("Quorbelix ").size());
  EXPECT_EQ(r.out(), "quorbelix-run " + number + "\n");
  EXPECT_TRUE(r.err().empty()) << r.err();
}

TEST_F(RunnerTest, ListWithoutADataFileIsItsHeaderAlone) {
  Runner r({"--list"}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0) << r.err();
  EXPECT_EQ(r.out(),
            "ID\tName\tDirection\tServer\tLocal folder\tRemote folder\tWrite in place\tKey "
            "file\n");
  EXPECT_FALSE(fs::exists(configPath_));
}

TEST_F(RunnerTest, NoDataFileRunsNothingAndWritesNothing) {
  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0) << r.err();
  EXPECT_EQ(messagesOf(r), (std::vector<std::string>{"Started", "Finished."}));
  EXPECT_FALSE(fs::exists(configPath_));
}

// Two runs over the same setups (two from cron, or the window and a runner)
// would copy into the same destinations and remove sources twice: the second
// says so and ends, changing nothing, and once the first has ended the next
// one runs.
TEST_F(RunnerTest, SecondRunnerIsRefusedWhileTheFirstRuns) {
  storeSettings(1, 5);  // repeated mode: the first run waits five minutes after its pass
  const std::string dataBefore = readFile(configPath_);
  Runner first({}, configHome_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitForLine("Started")) << first.out() << first.err();

  Runner second({}, configHome_);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.finish(), 3);  // apart from 1, a failure
  EXPECT_NE(second.err().find("another run of these setups is already going"), std::string::npos)
      << second.err();
  EXPECT_TRUE(second.out().empty()) << second.out();
  EXPECT_EQ(readFile(configPath_), dataBefore);

  first.signal(SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err();
  Runner third({"--once"}, configHome_);
  ASSERT_TRUE(third.started());
  EXPECT_EQ(third.finish(), 0) << third.err();
  EXPECT_EQ(messagesOf(third), (std::vector<std::string>{"Started", "Finished."}));
}

// A listing moves nothing, so a run holding the setups does not keep it out.
TEST_F(RunnerTest, ListGoesBesideARun) {
  storeSettings(1, 5);  // repeated mode: the run waits five minutes after its pass
  Runner run({}, configHome_);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForLine("Started")) << run.out() << run.err();

  Runner list({"--list"}, configHome_);
  ASSERT_TRUE(list.started());
  EXPECT_EQ(list.finish(), 0) << list.err();
  EXPECT_EQ(list.out(),
            "ID\tName\tDirection\tServer\tLocal folder\tRemote folder\tWrite in place\tKey "
            "file\n");

  run.signal(SIGTERM);
  EXPECT_EQ(run.finish(), 0) << run.err();
}

// One flipped bit in the first of three setups: the runner says once, plainly,
// how to mend the file, runs what could be read and writes nothing.
TEST_F(RunnerTest, DamageBeforeTheLastRecordIsSaidWithHowToMendIt) {
  storeSettings(0, 5);
  const auto firstSetupAt = static_cast<std::size_t>(fs::file_size(configPath_));
  for (const char* name : {"one", "two", "three"}) {
    core::Transfer tr;
    tr.TrID = std::string(name) + "-id";
    tr.Name = name;
    tr.Server = "127.0.0.1";
    tr.Port = 1;  // nothing listens: the run ends at the first setup it tries
    ASSERT_TRUE(core::storeTransfer(configPath_, tr).isOk());
  }
  std::string bytes = readFile(configPath_);
  bytes.at(firstSetupAt + 8) ^= 0x40;  // the key length now runs past the end
  writeFile(configPath_, bytes);

  Runner r({"--setup", "three"}, configHome_);
  ASSERT_TRUE(r.started());
  r.finish();
  EXPECT_NE(r.err().find("quorbelix-kv " + configPath_ + " check"), std::string::npos) << r.err();
  EXPECT_NE(r.err().find("quorbelix-kv " + configPath_ + " repair"), std::string::npos) << r.err();
  // Said once; the rest of standard error is the run's error lines, copied.
  std::istringstream err(r.err());
  int warnings = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("quorbelix-run: warning: ")) {
      ++warnings;
    } else {
      EXPECT_NE(r.out().find(line + "\n"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1) << r.err();
  EXPECT_EQ(messagesOf(r).front(), "Started");  // "three" was found and tried
  EXPECT_EQ(readFile(configPath_), bytes);
}

struct StopCase {
  const char* name;
  int signal;
  Output output;
  bool terminal = false;  // standard error is a terminal: the progress line is drawn too
};

class RunnerStopTest : public RunnerTest, public ::testing::WithParamInterface<StopCase> {};

// A repeated run with nothing to move waits for its next pass; a stop request
// ends it, whether or not anybody reads what it prints. The signal watcher and
// the run never wait for the reader, so a stalled pipe cannot keep the stop
// from taking effect.
TEST_P(RunnerStopTest, StopRequestEndsTheRunWithZero) {
  const StopCase& c = GetParam();
  storeSettings(1, 5);
  Runner r({}, configHome_, c.output, c.terminal);
  ASSERT_TRUE(r.started());
  if (c.output == Output::Read) {
    ASSERT_TRUE(r.waitForLine("Started")) << r.out() << r.err();
  } else {
    std::this_thread::sleep_for(300ms);  // let it start and block on the full pipe
  }
  r.signal(c.signal);
  EXPECT_EQ(r.finish(), 0) << r.err();
  if (c.output == Output::Read) {
    EXPECT_EQ(messagesOf(r),
              (std::vector<std::string>{"Started", "Stop pressed... please wait", "Finished."}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunnerStopTest,
    ::testing::Values(StopCase{"Int", SIGINT, Output::Read},
                      StopCase{"Term", SIGTERM, Output::Read},
                      StopCase{"HangUp", SIGHUP, Output::Read},
                      StopCase{"IntWithStalledOutput", SIGINT, Output::Stalled},
                      StopCase{"TermWithStalledOutput", SIGTERM, Output::Stalled},
                      StopCase{"HangUpWithStalledOutput", SIGHUP, Output::Stalled},
                      StopCase{"TermOnATerminal", SIGTERM, Output::Read, true},
                      StopCase{"TermWithStalledOutputOnATerminal", SIGTERM, Output::Stalled, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Nobody will ever read the lines: the run ends as after a stop request, and
// the exit status says that something went wrong.
TEST_F(RunnerTest, ClosedOutputEndsTheRunWithOne) {
  storeSettings(1, 5);
  Runner r({}, configHome_, Output::Closed);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 1) << r.err();
  EXPECT_NE(r.err().find("standard output was closed"), std::string::npos) << r.err();
}

// --- Against the private sshd -----------------------------------------------

class RunnerServerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    QBX_START_SSHD(*server_);
  }
};

TEST_F(RunnerServerTest, MovesFoldersBothWaysWithoutWritingTheDataFile) {
  core::Transfer up = storeSetup("up", 0);
  core::Transfer down = storeSetup("down", 1);
  putSourceFile(up, "one.txt", "first");
  putSourceFile(up, "two.bin", std::string(200000, 'x'));
  fs::create_directories(fs::path(up.LocalDir) / "sub");
  putSourceFile(down, "three.txt", "third");
  const std::string dataBefore = readFile(configPath_);

  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  ASSERT_EQ(r.finish(), 0) << r.err();

  std::vector<std::string> messages = messagesOf(r);
  ASSERT_EQ(messages.size(), 6u) << r.out();
  EXPECT_EQ(messages.front(), "Started");
  EXPECT_EQ(messages.back(), "Finished.");
  // The first setup in the data file's order records the server's key.
  const std::string& first = messages[1];
  EXPECT_TRUE(first == server_->recordedKeyLine("up") || first == server_->recordedKeyLine("down"))
      << first;
  std::vector<std::string> moves(messages.begin() + 2, messages.end() - 1);
  std::sort(moves.begin(), moves.end());
  EXPECT_EQ(moves, (std::vector<std::string>{"down received 'three.txt'", "up send 'one.txt'",
                                             "up send 'two.bin'"}));
  for (const std::string& line : r.lines()) EXPECT_FALSE(line.ends_with("\r")) << line;

  EXPECT_EQ(readFile(fs::path(up.RemoteDir) / "one.txt"), "first");
  EXPECT_EQ(fs::file_size(fs::path(up.RemoteDir) / "two.bin"), 200000u);
  EXPECT_EQ(readFile(fs::path(down.LocalDir) / "three.txt"), "third");
  EXPECT_FALSE(fs::exists(fs::path(up.LocalDir) / "one.txt"));
  EXPECT_FALSE(fs::exists(fs::path(down.RemoteDir) / "three.txt"));
  EXPECT_TRUE(fs::is_directory(fs::path(up.LocalDir) / "sub"));
  // Without "_config" the runner assumes the first-run defaults; storing
  // them is the window's business.
  EXPECT_EQ(readFile(configPath_), dataBefore);
  EXPECT_TRUE(fs::exists(core::knownHostsPath(appDir_)));
}

struct PickCase {
  const char* name;
  bool byId;
};

class RunnerSetupTest : public RunnerServerTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(RunnerSetupTest, RunsOnlyTheNamedSetup) {
  core::Transfer wanted = storeSetup("wanted", 0);
  core::Transfer other = storeSetup("other", 0);
  putSourceFile(wanted, "w.txt", "w");
  putSourceFile(other, "o.txt", "o");

  Runner r({"--setup", GetParam().byId ? wanted.TrID : wanted.Name}, configHome_);
  ASSERT_TRUE(r.started());
  ASSERT_EQ(r.finish(), 0) << r.err();
  EXPECT_EQ(messagesOf(r), (std::vector<std::string>{"Started", server_->recordedKeyLine("wanted"),
                                                     "wanted send 'w.txt'", "Finished."}));
  EXPECT_TRUE(fs::exists(fs::path(other.LocalDir) / "o.txt"));
}

INSTANTIATE_TEST_SUITE_P(ByIdAndName, RunnerSetupTest,
                         ::testing::Values(PickCase{"ById", true}, PickCase{"ByName", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerServerTest, AmbiguousNameIsAUsageError) {
  core::Transfer a = storeSetup("twin", 0);
  core::Transfer b = server_->transfer((dir_ / "twin2").string(), 0);
  b.TrID = "twin2-id";
  b.Name = "twin";
  ASSERT_TRUE(core::storeTransfer(configPath_, b).isOk());
  Runner r({"--setup", "twin"}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 2);
  EXPECT_NE(r.err().find(a.TrID), std::string::npos) << r.err();
  EXPECT_NE(r.err().find(b.TrID), std::string::npos) << r.err();
  EXPECT_TRUE(r.out().empty());
}

TEST_F(RunnerServerTest, BadPasswordEndsWithOne) {
  core::Transfer tr = server_->transfer((dir_ / "bad").string(), 0);
  tr.TrID = "bad-id";
  tr.Name = "bad";
  tr.Password = "not the password";
  fs::create_directories(tr.LocalDir);
  ASSERT_TRUE(core::storeTransfer(configPath_, tr).isOk());
  putSourceFile(tr, "kept.txt", "kept");

  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 1);
  const std::vector<std::string> messages = messagesOf(r);
  ASSERT_EQ(messages.size(), 4u) << r.out();
  // The key is recorded before the login fails.
  EXPECT_EQ(messages[1], server_->recordedKeyLine("bad"));
  EXPECT_EQ(
      messages[2].rfind(
          "Error unable to connect to [127.0.0.1:" + std::to_string(server_->port()) + "]: ", 0),
      0u)
      << messages[2];
  EXPECT_EQ(messages[3], "Finished.");
  EXPECT_EQ(r.out().find("not the password"), std::string::npos);
  // The error line, and it alone, on standard error too: what cron mails.
  EXPECT_EQ(r.err(), r.lines()[2] + "\n");
  EXPECT_TRUE(fs::exists(fs::path(tr.LocalDir) / "kept.txt"));
}

struct KeyLoss {
  const char* name;
  void (*lose)(const std::string& keyFile);
  const char* why;
};

class RunnerKeyLossTest : public RunnerServerTest, public ::testing::WithParamInterface<KeyLoss> {};

// The password key cannot be used: the protected text must not go to the
// server as the password, and the line must say why the run cannot log in.
TEST_P(RunnerKeyLossTest, StoredPasswordThatCannotBeDecryptedIsNotSent) {
  core::Transfer tr = storeSetup("locked", 0);
  putSourceFile(tr, "kept.txt", "kept");
  GetParam().lose(core::secretKeyPath(appDir_));
  const auto attemptsBefore = server_->passwordAttempts();

  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 1);
  const std::vector<std::string> messages = messagesOf(r);
  ASSERT_EQ(messages.size(), 3u) << r.out();
  const std::string prefix =
      "Error unable to connect to [127.0.0.1:" + std::to_string(server_->port()) +
      "]: the stored password cannot be decrypted: ";
  EXPECT_EQ(messages[1].rfind(prefix, 0), 0u) << messages[1];
  EXPECT_NE(messages[1].find(GetParam().why), std::string::npos) << messages[1];
  EXPECT_EQ(server_->passwordAttempts(), attemptsBefore) << "a password was offered";
  EXPECT_TRUE(fs::exists(fs::path(tr.LocalDir) / "kept.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RunnerKeyLossTest,
    ::testing::Values(KeyLoss{"KeyOpenToOtherUsers",
                              [](const std::string& key) { ::chmod(key.c_str(), 0644); },
                              "open to other users"},
                      KeyLoss{"DataFileWithoutItsKey",
                              [](const std::string& key) { fs::remove(key); }, "no key file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerServerTest, TermDuringTheWaitFinishesWithZero) {
  storeSettings(1, 5);  // five minutes: only the signal ends this run soon
  core::Transfer tr = storeSetup("wait", 0);
  putSourceFile(tr, "a.txt", "a");

  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.waitForLine("wait send 'a.txt'")) << r.out() << r.err();
  r.signal(SIGTERM);
  EXPECT_EQ(r.finish(), 0) << r.err();
  EXPECT_EQ(messagesOf(r), (std::vector<std::string>{"Started", server_->recordedKeyLine("wait"),
                                                     "wait send 'a.txt'",
                                                     "Stop pressed... please wait", "Finished."}));
}

// A repeated run holds its setups to its end: it sets no core dump size of
// its own (whatever it inherited), and the password, kept sealed away, still
// logs in at every pass.
TEST_F(RunnerServerTest, RepeatedRunLogsInEveryPassAndLeavesNoCoreDump) {
  storeSettings(1, 0);  // the passes follow each other without a pause
  core::Transfer tr = storeSetup("again", 0);
  putSourceFile(tr, "a.txt", "a");
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &inherited), 0);
  const rlimit some{std::min<rlim_t>(1 << 20, inherited.rlim_max), inherited.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &some), 0);
  Runner r({}, configHome_);
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &inherited), 0);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.waitForLine("again send 'a.txt'")) << r.out() << r.err();
  putSourceFile(tr, "b.txt", "b");
  ASSERT_TRUE(r.waitForLine("again send 'b.txt'")) << r.out() << r.err();

  std::istringstream limits(readFile("/proc/" + std::to_string(r.pid()) + "/limits"));
  bool found = false;
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    found = true;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
  }
  EXPECT_TRUE(found);
  r.signal(SIGTERM);
  EXPECT_EQ(r.finish(), 0) << r.err();
}

TEST_F(RunnerServerTest, OnceMakesOnePassInRepeatedMode) {
  storeSettings(1, 5);
  core::Transfer tr = storeSetup("once", 0);
  putSourceFile(tr, "a.txt", "a");
  Runner r({"--once"}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0) << r.err();
  EXPECT_EQ(messagesOf(r), (std::vector<std::string>{"Started", server_->recordedKeyLine("once"),
                                                     "once send 'a.txt'", "Finished."}));
}

// The server stops answering in the middle of a large copy: the first
// SIGTERM cannot stop the run inside the file, the second ends the process at
// once; the source of the file in progress stays.
TEST_F(RunnerServerTest, SecondSignalEndsAtOnce) {
  core::Transfer tr = storeSetup("big", 0);
  const fs::path big = fs::path(tr.LocalDir) / "big.bin";
  { std::ofstream out(big, std::ios::binary); }
  fs::resize_file(big, 4ull << 30);  // sparse: costs no disk here
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  // The copy is written under a temporary name, the folder's only file.
  const auto written = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tr.RemoteDir, ec)) {
      if (e.is_regular_file(ec)) return static_cast<std::uintmax_t>(e.file_size(ec));
    }
    return std::uintmax_t{0};
  };

  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  const auto deadline = std::chrono::steady_clock::now() + kLongEnough;
  while (written() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  server_->pauseConnections(true);
  const auto frozenAt = written();
  r.signal(SIGTERM);
  ASSERT_TRUE(r.waitForLine("Stop pressed... please wait")) << r.out() << r.err();
  r.signal(SIGTERM);
  const int status = r.finish();
  server_->pauseConnections(false);
  EXPECT_LT(frozenAt, 4ull << 30) << "the copy ended before the server was paused";
  EXPECT_EQ(status, 1) << r.out() << r.err();
  EXPECT_EQ(r.out().find("Finished."), std::string::npos) << r.out();
  EXPECT_TRUE(fs::exists(big));
}

// A server whose key changed is refused, and the line says how to take the new
// key; doing what it says from a shell lets the next run through.
TEST_F(RunnerServerTest, ChangedHostKeyIsRefusedWithHowToAcceptTheNewKey) {
  core::Transfer tr = storeSetup("keyed", 0);
  putSourceFile(tr, "a.txt", "a");
  {
    Runner first({}, configHome_);
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.finish(), 0) << first.out() << first.err();
  }
  putSourceFile(tr, "b.txt", "b");
  std::string why;
  ASSERT_TRUE(server_->restartWithNewHostKey(why)) << why;

  const std::string knownHosts = core::knownHostsPath(appDir_);
  const std::string removeOld = "ssh-keygen -R \"[127.0.0.1]:" + std::to_string(server_->port()) +
                                "\" -f \"" + knownHosts + "\"";
  Runner refused({}, configHome_);
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(refused.finish(), 1);
  const std::vector<std::string> messages = messagesOf(refused);
  ASSERT_EQ(messages.size(), 3u) << refused.out();
  EXPECT_EQ(messages[1].rfind("Error unable to connect to [127.0.0.1:" +
                                  std::to_string(server_->port()) + "]: the host key of ",
                              0),
            0u)
      << messages[1];
  EXPECT_NE(messages[1].find("Test button of the setup's editor"), std::string::npos)
      << messages[1];
  EXPECT_NE(messages[1].find(removeOld), std::string::npos) << messages[1];
  EXPECT_TRUE(fs::exists(fs::path(tr.LocalDir) / "b.txt"));

  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    if (qbx::test::inCi()) FAIL() << "ssh-keygen is missing";
    GTEST_SKIP() << "ssh-keygen is missing";
  }
  ASSERT_EQ(std::system((removeOld + " >/dev/null 2>&1").c_str()), 0) << removeOld;
  Runner accepted({}, configHome_);
  ASSERT_TRUE(accepted.started());
  EXPECT_EQ(accepted.finish(), 0) << accepted.out() << accepted.err();
  EXPECT_FALSE(fs::exists(fs::path(tr.LocalDir) / "b.txt"));
}

TEST_F(RunnerServerTest, ListShowsEverySetupButNeverItsPassword) {
  core::Transfer up = storeSetup("up", 0);
  core::Transfer down = storeSetup("down", 1);
  ASSERT_FALSE(up.Password.empty());
  up.WriteInPlace = true;
  up.KeyFile = (dir_ / "id_ed25519").string();
  ASSERT_TRUE(core::storeTransfer(configPath_, up).isOk());
  Runner r({"--list"}, configHome_);
  ASSERT_TRUE(r.started());
  ASSERT_EQ(r.finish(), 0) << r.err();
  std::vector<std::string> lines = r.lines();
  ASSERT_EQ(lines.size(), 3u) << r.out();
  EXPECT_EQ(lines[0],
            "ID\tName\tDirection\tServer\tLocal folder\tRemote folder\tWrite in place\tKey file");
  const auto row = [](const core::Transfer& tr, const char* direction) {
    return tr.TrID + "\t" + tr.Name + "\t" + direction + "\t" + tr.LoginName + "@" + tr.Server +
           ":" + std::to_string(tr.Port) + "\t" + tr.LocalDir + "\t" + tr.RemoteDir + "\t" +
           (tr.WriteInPlace ? "yes" : "no") + "\t" + tr.KeyFile;
  };
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], row(down, "<-"));
  EXPECT_EQ(lines[2], row(up, "->"));
  EXPECT_EQ(r.out().find(up.Password), std::string::npos);
  EXPECT_EQ(r.err().find(up.Password), std::string::npos);
}

struct TerminalCase {
  const char* name;
  bool terminal;
  std::vector<std::string> args;
  bool shows;
};

class RunnerTerminalTest : public RunnerServerTest,
                           public ::testing::WithParamInterface<TerminalCase> {};

// The progress line is for a person at a terminal: on standard error, one
// line rewritten with "\r", wiped before each activity line; never in a
// pipe or a file, and not with --quiet. Standard output is the same either way.
TEST_P(RunnerTerminalTest, ProgressLineOnlyOnATerminal) {
  core::Transfer tr = storeSetup("tty", 0);
  putSourceFile(tr, "big.bin", std::string(12 << 20, 'b'));
  Runner r(GetParam().args, configHome_, Output::Read, GetParam().terminal);
  ASSERT_TRUE(r.started());
  ASSERT_EQ(r.finish(), 0) << r.err();
  EXPECT_EQ(messagesOf(r), (std::vector<std::string>{"Started", server_->recordedKeyLine("tty"),
                                                     "tty send 'big.bin'", "Finished."}));
  const std::string& err = r.err();
  if (!GetParam().shows) {
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_EQ(err.find("big.bin"), std::string::npos) << err;
    return;
  }
  EXPECT_NE(err.find("\rRunning tty"), std::string::npos) << err;
  EXPECT_NE(err.find("\rtty: big.bin 0 B of 12.0 MiB"), std::string::npos) << err;
  EXPECT_NE(err.find("\rtty: big.bin 12.0 MiB of 12.0 MiB, "), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << "the line must be rewritten, not added to";
  // Each text is cut to the terminal's width, so that "\r" rewrites all of
  // it; the last one is wiped with as many blanks as it had.
  std::vector<std::string> texts;
  for (std::size_t at = err.find('\r'); at != std::string::npos;) {
    const std::size_t next = err.find('\r', at + 1);
    texts.push_back(err.substr(at + 1, (next == std::string::npos ? err.size() : next) - at - 1));
    at = next;
  }
  for (const std::string& text : texts) {
    EXPECT_LT(text.size(), static_cast<std::size_t>(Runner::kTerminalColumns)) << text;
  }
  ASSERT_GE(texts.size(), 3u);
  EXPECT_TRUE(err.ends_with("\r"));
  EXPECT_TRUE(texts.back().empty());
  // The text before the wipe may end in blanks of its own (padding over a
  // longer one before it); the wipe covers at least its visible part.
  const std::string& wipe = texts[texts.size() - 2];
  const std::string& last = texts[texts.size() - 3];
  EXPECT_EQ(wipe.find_first_not_of(' '), std::string::npos) << wipe;
  EXPECT_NE(last.find_first_not_of(' '), std::string::npos) << last;
  EXPECT_GE(wipe.size(), last.find_last_not_of(' ') + 1) << last;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerTerminalTest,
                         ::testing::Values(TerminalCase{"Terminal", true, {}, true},
                                           TerminalCase{"TerminalQuiet", true, {"--quiet"}, false},
                                           TerminalCase{"Pipe", false, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With both streams on one terminal: once a file's line is written, the
// status line does not draw that file's progress again under it.
TEST_F(RunnerServerTest, FileProgressIsNotDrawnAgainUnderItsLine) {
  core::Transfer tr = storeSetup("redraw", 0);
  putSourceFile(tr, "a.bin", std::string(4 << 20, 'a'));
  putSourceFile(tr, "b.bin", std::string(4 << 20, 'b'));
  Runner r({}, configHome_, Output::SameTerminal, true);
  ASSERT_TRUE(r.started());
  ASSERT_EQ(r.finish(), 0) << r.err();
  const std::string& screen = r.err();
  for (const std::string file : {"a.bin", "b.bin"}) {
    const std::size_t line = screen.find("redraw send '" + file + "'\n");
    ASSERT_NE(line, std::string::npos) << screen;
    EXPECT_EQ(screen.find("\rredraw: " + file, line), std::string::npos)
        << "the progress of " << file << " came back after its line:\n"
        << screen.substr(line);
  }
}

// A repeated run on a terminal counts down to its next pass, as the window
// does: "Next pass at HH:MM:SS (in M:SS)", redrawn as the time goes.
TEST_F(RunnerServerTest, RepeatedRunCountsDownToItsNextPass) {
  storeSettings(1, 5);
  core::Transfer tr = storeSetup("count", 0);
  putSourceFile(tr, "a.txt", "a");
  Runner r({}, configHome_, Output::Read, true);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.waitForLine("count send 'a.txt'")) << r.out() << r.err();
  const std::regex countdown("\rNext pass at \\d\\d:\\d\\d:\\d\\d \\(in (4:[0-5]\\d|5:00)\\)");
  std::set<std::string> seen;
  const bool moved = r.waitForError([&](const std::string& err) {
    seen.clear();
    for (auto it = std::sregex_iterator(err.begin(), err.end(), countdown);
         it != std::sregex_iterator(); ++it) {
      seen.insert((*it)[1].str());
    }
    return seen.size() >= 2;
  });
  EXPECT_TRUE(moved) << r.err();
  r.signal(SIGTERM);
  EXPECT_EQ(r.finish(), 0) << r.err();
}

TEST_F(RunnerServerTest, EveryLineAlsoGoesToTheKeptLog) {
  core::Transfer tr = storeSetup("kept", 0);
  putSourceFile(tr, "a.txt", "a");
  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  ASSERT_EQ(r.finish(), 0) << r.err();
  const std::string logPath = core::keptLogPath(appDir_);
  std::string expected;
  for (const std::string& line : r.lines()) expected += line + "\n";
  EXPECT_EQ(readFile(logPath), expected);
  EXPECT_EQ(fs::status(logPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RunnerServerTest, DamagedTailIsWarnedAboutAndTheRecordsBeforeItRun) {
  core::Transfer tr = storeSetup("torn", 0);
  putSourceFile(tr, "a.txt", "a");
  {
    std::ofstream out(configPath_, std::ios::binary | std::ios::app);
    out << std::string("\x00\x00\x01", 3);  // a record that was never finished
  }
  const std::string dataBefore = readFile(configPath_);
  Runner r({}, configHome_);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.finish(), 0) << r.err();
  EXPECT_NE(r.err().find("warning"), std::string::npos) << r.err();
  EXPECT_NE(r.err().find(configPath_), std::string::npos) << r.err();
  EXPECT_EQ(messagesOf(r), (std::vector<std::string>{"Started", server_->recordedKeyLine("torn"),
                                                     "torn send 'a.txt'", "Finished."}));
  EXPECT_EQ(readFile(configPath_), dataBefore);
}

}  // namespace
