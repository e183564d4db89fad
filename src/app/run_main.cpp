// SPDX-License-Identifier: MIT
// quorbelix-run: the window's run without the window, for schedulers and
// services. It reads what the window keeps (the data file, the known hosts,
// the password key), writes nothing of its own there but the run lock beside
// the data file and the kept log that the window's runs write too, never
// asks, and prints the activity lines to standard output; on a terminal,
// standard error shows the file moving.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/run_output.h"
#include "kvo/store.h"
#include "platform/app_dirs.h"
#include "platform/command_line.h"
#include "platform/run_lock.h"
#include "platform/secret_memory.h"
#include "platform/standard_output.h"
#include "platform/stop_requests.h"
#include "platform/terminal.h"
#include "platform/utf8_path.h"
#include "run/run_controller.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "setup/password.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Another run holds the setups: nothing was tried, and a later start may
// well succeed, unlike after a failure.
constexpr int kExitBusy = 3;

// How long lines still waiting for a stalled reader may keep the process
// after a stop request has ended the run.
constexpr std::chrono::seconds kStalledOutputGrace{3};

constexpr const char* kUsage =
    "Usage: quorbelix-run [--setup ID-OR-NAME] [--once] [--quiet]\n"
    "       quorbelix-run --list\n"
    "       quorbelix-run --version\n"
    "\n"
    "Moves the files of the transfer setups kept by the Quorbelix window, without\n"
    "the window: every setup in list order, or only the one named, with the same\n"
    "data file, known hosts, password key and settings (single or repeated passes,\n"
    "the interval between them) as the window. Every activity line goes to\n"
    "standard output and to the kept log; the error lines (those that begin with\n"
    "\"Error\") go to standard error as well, unless both are the same terminal.\n"
    "When standard error is a terminal, it shows the file being moved (bytes,\n"
    "rate, time left) or the time of the next pass on one line.\n"
    "\n"
    "  --setup ID-OR-NAME  run this setup only: the one with this ID, otherwise\n"
    "                      the one with this name\n"
    "  --once              make one pass, even when the settings say repeated\n"
    "  --quiet             no progress line on standard error\n"
    "  --list              print the setups (ID, name, direction, server, folders,\n"
    "                      write in place, key file; never a password), one a\n"
    "                      line, fields separated by tabs\n"
    "  --version           print the program's version\n"
    "  -h, --help          show this text\n"
    "\n"
    "Ctrl+C, SIGTERM or SIGHUP stops the run between two files (the file being\n"
    "copied is finished first) or during the pause between passes; a second one\n"
    "ends the program at once, leaving the file being copied partial and its\n"
    "source in place. A closed standard output stops the run the same way. The\n"
    "program never asks anything; passwords come from the data file only.\n"
    "\n"
    "Only one run over the setups of a data file goes at a time: while another\n"
    "quorbelix-run or the Quorbelix window runs them, this one says so on standard\n"
    "error and ends with status 3, changing nothing.\n"
    "\n"
    "Exit status: 0 the run ended without an error (stopped or not); 1 an error\n"
    "ended it (its line tells which), the data could not be read, standard output\n"
    "was closed, or a second stop request ended the program; 2 a usage error or\n"
    "no such setup; 3 another run of these setups was going, nothing was done.\n";

struct Options {
  std::optional<std::string> setup;
  bool once = false;
  bool quiet = false;
  bool list = false;
  bool help = false;
  bool version = false;
};

void printError(const std::string& text) {
  std::fprintf(stderr, "quorbelix-run: %s\n", text.c_str());
}

// False with `why` on a usage error.
bool parseOptions(const std::vector<std::string>& argv, Options& out, std::string& why) {
  const std::size_t argc = argv.size();
  for (std::size_t i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "--version") {
      out.version = true;
    } else if (arg == "--once") {
      out.once = true;
    } else if (arg == "--quiet") {
      out.quiet = true;
    } else if (arg == "--list") {
      out.list = true;
    } else if (arg == "--setup" || arg.starts_with("--setup=")) {
      if (out.setup) {
        why = "--setup is given more than once";
        return false;
      }
      if (arg == "--setup") {
        if (i + 1 >= argc) {
          why = "--setup needs the ID or the name of a setup";
          return false;
        }
        out.setup = argv[++i];
      } else {
        out.setup = std::string(arg.substr(std::string_view("--setup=").size()));
      }
      if (out.setup->empty()) {
        why = "--setup needs the ID or the name of a setup";
        return false;
      }
    } else {
      why = "unknown argument '" + std::string(arg) + "'";
      return false;
    }
  }
  if (out.list && (out.setup || out.once)) {
    why = "--list takes no other option";
    return false;
  }
  return true;
}

// The help's second half, which names this user's files and this program.
std::string helpFiles(const std::string& appDir) {
  std::string exe;
  if (platform::ExePath(exe)) exe = "quorbelix-run";
  return "\n"
         "Files (the folder is made private to you if it is not yet):\n"
         "  data file  " +
         core::configPath(appDir) +
         "\n"
         "  kept log   " +
         core::keptLogPath(appDir) +
         "\n"
         "             (moved to .1 at 1 MiB; .1 to .5 are kept)\n"
         "\n"
         "To run every night at 02:30, one pass, with crontab -e:\n"
         "  30 2 * * * " +
         exe +
         " --once >/dev/null\n"
         "Cron mails what a job writes to standard error: with standard output\n"
         "discarded, that is the error lines and nothing else, so a night without a\n"
         "failure sends no mail. Every line is in the kept log.\n";
}

// The setups, one a line: ID, name, direction, login@server:port, local
// folder, remote folder, whether uploads write in place ("yes" or "no"), the
// key file (empty when none), separated by tabs. The password (a key file's
// passphrase) is never printed.
void printList(const std::vector<std::shared_ptr<core::Transfer>>& items) {
  std::string out =
      "ID\tName\tDirection\tServer\tLocal folder\tRemote folder\tWrite in place\tKey file\n";
  for (const auto& tr : items) {
    out += tr->TrID + "\t" + tr->Name + "\t" + core::directionStr(tr->Direction) + "\t" +
           tr->LoginName + "@" + tr->Server + ":" + std::to_string(tr->Port) + "\t" + tr->LocalDir +
           "\t" + tr->RemoteDir + "\t" + (tr->WriteInPlace ? "yes" : "no") + "\t" + tr->KeyFile +
           "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Reads the settings and the setups from one store on the data file, as the
// window would have them but without writing anything: the window stores its
// first-run defaults, the runner only assumes them. A damaged tail is warned
// about and the records before it are used (the window's own loading would
// refuse the file; the runner leaves repairing it to the store tool). False,
// with the reason printed, when the data file cannot be opened.
bool readData(const std::string& configPath, core::Config& config,
              std::vector<std::shared_ptr<core::Transfer>>& items) {
  std::unique_ptr<kvo::Store> store;
  const kvo::Error opened = kvo::Store::New(configPath, store);
  if (store == nullptr) {
    printError("can not open the data file " + configPath + ": " + opened.message());
    return false;
  }
  if (store->damagedInside()) {
    printError("warning: " + configPath + ": " + opened.message() +
               ". Running the setups that could be read. To mend the file, run 'quorbelix-kv " +
               configPath + " check', then 'quorbelix-kv " + configPath +
               " repair' (it keeps a copy of the damaged file)");
  } else if (opened) {
    printError("warning: " + configPath + ": " + opened.message() +
               "; going on with the records before the damage");
  } else if (store->tailDamaged()) {
    printError("warning: " + configPath +
               " ends in a damaged record; going on with the records before it");
  }
  if (store->Exist(core::kConfigKey)) {
    // As at the window's start: a read error keeps whatever fields were read.
    (void)store->Get(core::kConfigKey, config);
  } else {
    config.ExecMode = 0;
    config.Interval = 5;
  }
  // The catalogue's own rules, on this store, which may hold fewer records
  // than the file. A run holds its setups to the end but needs a password
  // only to log in: each goes into locked memory at once.
  items = core::readSetups(*store, core::secretKeyPathFor(configPath));
  for (const auto& tr : items) core::sealPassword(*tr);
  store->Close();
  return true;
}

// The setup given by --setup: its ID first, then its name. Exits on a miss
// or an ambiguous name.
std::shared_ptr<const core::Transfer> findSetup(
    const std::vector<std::shared_ptr<core::Transfer>>& items, const std::string& wanted) {
  for (const auto& tr : items) {
    if (tr->TrID == wanted) return tr;
  }
  std::vector<std::shared_ptr<core::Transfer>> named;
  for (const auto& tr : items) {
    if (tr->Name == wanted) named.push_back(tr);
  }
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    printError("no setup has the ID or the name '" + wanted + "'");
  } else {
    std::string ids;
    for (const auto& tr : named) ids += " " + tr->TrID;
    printError("several setups are named '" + wanted + "'; give one of their IDs:" + ids);
  }
  core::endProcess(kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any password is read.
  (void)platform::forbidCoreDumps();
  // Before any thread exists, so that only the watcher below takes them.
  platform::holdStopRequests();
  platform::prepareStandardOutput();

  Options options;
  std::string why;
  if (!parseOptions(platform::commandLineArguments(argc, argv), options, why)) {
    printError(why);
    std::fputs("Try 'quorbelix-run --help'.\n", stderr);
    core::endProcess(kExitUsage);
  }
  if (options.version) {
    // The version text is "Quorbelix <number>".
    const std::string_view text = core::kVersionText;
    const std::string line = "quorbelix-run " + std::string(text.substr(text.find(' ') + 1)) + "\n";
    std::fputs(line.c_str(), stdout);
    core::endProcess(kExitOk);
  }

  std::string appDir;
  if (const core::Status st = core::appDataDir(appDir)) {
    if (options.help) {
      std::fputs(kUsage, stdout);
      core::endProcess(kExitOk);
    }
    printError(st.message());
    core::endProcess(kExitFailed);
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::fputs(helpFiles(appDir).c_str(), stdout);
    core::endProcess(kExitOk);
  }
  const std::string configPath = core::configPath(appDir);

  // Held until the process ends (the system drops it then, however it ends):
  // a second run over the same setups would copy into the destinations this
  // one is writing and remove sources twice. A listing moves nothing, so it
  // goes beside a run.
  std::unique_ptr<platform::RunLock> runLock;
  if (!options.list) {
    bool busy = false;
    if (const platform::Error e = platform::RunLock::acquire(configPath, runLock, busy)) {
      printError("can not take the run lock: " + e.message());
      core::endProcess(kExitFailed);
    }
    if (busy) {
      printError(
          "another run of these setups is already going (quorbelix-run or the Quorbelix "
          "window); nothing was done");
      core::endProcess(kExitBusy);
    }
  }

  // Without a data file there is nothing to read, and opening one would make
  // it: the window's first start makes it, not the runner.
  core::Config config;
  std::vector<std::shared_ptr<core::Transfer>> items;
  std::error_code ec;
  if (std::filesystem::exists(platform::pathFromUtf8(configPath), ec)) {
    if (!readData(configPath, config, items)) core::endProcess(kExitFailed);
  } else {
    config.ExecMode = 0;
    config.Interval = 5;
  }
  config.Version = core::kVersionText;
  if (options.list) {
    printList(items);
    core::endProcess(kExitOk);
  }

  core::RunList list;
  if (options.setup) {
    list.push_back(findSetup(items, *options.setup));
  } else {
    list.assign(items.begin(), items.end());
  }
  if (options.once) config.ExecMode = 0;

  // A terminal that shows both streams would show each error line twice.
  const bool sameTerminal = platform::stdoutIsTerminal() && platform::stderrIsTerminal();
  app::RunOutput output(!options.quiet && platform::stderrIsTerminal(), !sameTerminal);
  core::RunSettings settings;
  settings.connect.knownHostsPath = core::knownHostsPath(appDir);
  settings.keptLogPath = core::keptLogPath(appDir);
  // main() never returns but through endProcess(), so the controller, the
  // settings and the output outlive the run's thread and the watcher.
  core::RunController controller(output, config, std::move(settings));
  if (!controller.start(std::move(list))) core::endProcess(kExitFailed);
  output.whenEnded([&controller] { controller.stop(); });

  // A request that came before start() is delivered now and reaches the run.
  // Nothing here writes or waits for the output: its lines are queued.
  platform::watchStopRequests([&controller, &output](int count) {
    if (count == 1) {
      controller.stop();
      output.limitWait(kStalledOutputGrace);
    } else {
      core::endProcess(kExitFailed);
    }
  });

  const std::optional<core::RunEnd> end = controller.waitForEnd();
  output.waitWritten();
  core::endProcess(end == core::RunEnd::Failed || output.ended() ? kExitFailed : kExitOk);
}
