// SPDX-License-Identifier: MIT
// One upload or download pass through the engine, timed: what the run
// controller does for one setup (connect, send or receive, close).
//
//   QBX_BENCH_PASSWORD=... transfer_bench HOST PORT USER LOCAL_DIR REMOTE_DIR up|down KNOWN_HOSTS
//   (QBX_BENCH_PROGRESS=0: without the progress meter)
//
// Prints "connect=<s> pass=<s> files=<n> progress=<n>" (progress: the reports
// that passed the run's progress meter) and exits 0 when the pass moved the
// whole folder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "run/activity_log.h"
#include "run/run_observer.h"
#include "run/stop_queue.h"
#include "ssh/session.h"
#include "transfer/download.h"
#include "transfer/pass_context.h"
#include "transfer/progress_meter.h"
#include "transfer/upload.h"

namespace {

// Counts the moved files and the progress reports that pass the meter, as a
// run's observer would get them; prints error lines as they come.
class CountingObserver : public core::RunObserver {
 public:
  void appendLog(const std::string& line) override {
    if (line.find(" send '") != std::string::npos ||
        line.find(" received '") != std::string::npos) {
      ++files;
    } else {
      std::fputs(line.c_str(), stderr);
    }
  }
  void clearLog() override {}
  void setRunning(bool) override {}
  void fileProgress(const core::FileProgress&) override { ++reports; }
  long files = 0;
  long reports = 0;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("QBX_BENCH_PASSWORD");
  if (argc != 8 || password == nullptr) {
    std::fprintf(
        stderr,
        "usage: QBX_BENCH_PASSWORD=... transfer_bench HOST PORT USER LOCAL_DIR REMOTE_DIR up|down "
        "KNOWN_HOSTS\n");
    return 2;
  }
  core::Transfer tr;
  tr.Name = "bench";
  tr.Server = argv[1];
  tr.Port = std::atoi(argv[2]);
  tr.LoginName = argv[3];
  tr.Password = password;
  tr.LocalDir = argv[4];
  tr.RemoteDir = argv[5];
  tr.Direction = std::string(argv[6]) == "down" ? 1 : 0;
  core::ConnectOptions opts;
  opts.knownHostsPath = argv[7];

  core::initSsh();
  CountingObserver observer;
  core::ActivityLog log(observer);
  core::StopQueue stop;
  // The files were made just before: the bench measures copying, not the
  // wait for a source to settle. QBX_BENCH_PROGRESS=0: no meter, so the copy
  // loops report to nobody (the engine as it was before progress reports),
  // for a before/after figure.
  const char* withProgress = std::getenv("QBX_BENCH_PROGRESS");
  core::ProgressMeter progress(observer);
  core::PassContext ctx{
      log,
      stop,
      {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
      withProgress != nullptr && std::string(withProgress) == "0" ? nullptr : &progress};

  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<core::Session> session;
  if (core::connect(tr, opts, log, session)) return 1;
  const double connectTime = secondsSince(start);
  const auto passStart = std::chrono::steady_clock::now();
  const core::Status s = tr.Direction == 0 ? core::send(tr, session->sftp(), ctx)
                                           : core::receive(tr, session->sftp(), ctx);
  session->close();
  std::printf("connect=%.3f pass=%.3f files=%ld progress=%ld\n", connectTime,
              secondsSince(passStart), observer.files, observer.reports);
  return s ? 1 : 0;
}
