// SPDX-License-Identifier: MIT
// quorbelix-run: the window's run without the window, for schedulers and
// services. It reads what the window keeps (the data file, the known hosts,
// the password key), writes nothing there but the kept log that the window's
// runs write too, never asks, and prints the activity lines to standard
// output; on a terminal, standard error shows the file moving.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/app_paths.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/run_controller.h"
#include "core/run_status_text.h"
#include "kvo/store.h"
#include "platform/app_dirs.h"
#include "platform/stop_requests.h"
#include "platform/terminal.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: quorbelix-run [--setup ID-OR-NAME] [--once] [--quiet]\n"
    "       quorbelix-run --list\n"
    "\n"
    "Moves the files of the transfer setups kept by the Quorbelix window, without\n"
    "the window: every setup in list order, or only the one named, with the same\n"
    "data file, known hosts, password key and settings (single or repeated passes,\n"
    "the interval between them) as the window. Every activity line goes to\n"
    "standard output and to the kept log. When standard error is a terminal, it\n"
    "shows the file being moved (bytes, rate, time left) or the time of the next\n"
    "pass on one line.\n"
    "\n"
    "  --setup ID-OR-NAME  run this setup only: the one with this ID, otherwise\n"
    "                      the one with this name\n"
    "  --once              make one pass, even when the settings say repeated\n"
    "  --quiet             no progress line on standard error\n"
    "  --list              print the setups (ID, name, direction, server, folders;\n"
    "                      never a password), one a line, fields separated by tabs\n"
    "  -h, --help          show this text\n"
    "\n"
    "Ctrl+C or SIGTERM stops the run between two files (the file being copied is\n"
    "finished first) or during the pause between passes; a second one ends the\n"
    "program at once, leaving the file being copied partial and its source in\n"
    "place. The program never asks anything; passwords come from the data file\n"
    "only.\n"
    "\n"
    "Exit status: 0 the run ended without an error (stopped or not); 1 an error\n"
    "ended it (its line tells which), the data could not be read, or a second\n"
    "stop request ended the program; 2 a usage error or no such setup.\n";

struct Options {
  std::optional<std::string> setup;
  bool once = false;
  bool quiet = false;
  bool list = false;
  bool help = false;
};

void printError(const std::string& text) {
  std::fprintf(stderr, "quorbelix-run: %s\n", text.c_str());
}

// False with `why` on a usage error.
bool parseOptions(int argc, char** argv, Options& out, std::string& why) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      out.help = true;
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
         "  data file  " + core::configPath(appDir) + "\n"
         "  kept log   " + core::keptLogPath(appDir) + "\n"
         "             (moved to .1 at 1 MiB; .1 to .5 are kept)\n"
         "\n"
         "To run every night at 02:30, one pass, with crontab -e:\n"
         "  30 2 * * * " + exe + " --once >/dev/null 2>&1\n"
         "and read the kept log the next morning.\n";
}

// Prints each activity line as it comes, with a plain line feed in place of
// the log's "\r\n". With `statusLine`, standard error (a terminal) also
// holds one line that is rewritten in place: the setup being run, the file
// moving, the next pass; it is wiped before each activity line, so that the
// two streams never mix on the screen. Calls come serialised (RunController).
class RunnerObserver final : public core::RunObserver {
 public:
  explicit RunnerObserver(bool statusLine) : statusLine_(statusLine) {}

  void appendLog(const std::string& line) override {
    wipeStatus();
    std::string_view text = line;
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void clearLog() override {}
  void setRunning(bool) override {}
  void currentSetup(const std::string&, const std::string& name) override {
    if (!name.empty()) showStatus(core::currentSetupText(name));
  }
  void fileProgress(const core::FileProgress& progress) override {
    showStatus(core::progressText(progress));
  }
  void nextPass(std::chrono::system_clock::time_point at) override {
    showStatus(core::nextPassText(at));
  }
  void runEnded(const core::RunOutcome&) override { wipeStatus(); }

 private:
  // Characters, not bytes: a UTF-8 sequence counts once.
  static std::size_t width(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }
  // `text` cut to `columns` characters, never inside a UTF-8 sequence.
  static std::string_view cut(std::string_view text, std::size_t columns) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == columns) {
        return text.substr(0, i);
      }
    }
    return text;
  }

  void showStatus(const std::string& text) {
    if (!statusLine_) return;
    // One column short of the width: a line that fills the terminal would
    // wrap, and "\r" would then rewrite only its second half.
    const int columns = platform::stderrColumns();
    const std::string_view shown =
        columns > 1 ? cut(text, static_cast<std::size_t>(columns - 1)) : std::string_view(text);
    const std::size_t w = width(shown);
    std::string out = "\r";
    out += shown;
    if (w < shown_) out.append(shown_ - w, ' ');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    shown_ = w;
  }
  void wipeStatus() {
    if (shown_ == 0) return;
    const std::string out = "\r" + std::string(shown_, ' ') + "\r";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    shown_ = 0;
  }

  const bool statusLine_;
  std::size_t shown_ = 0;  // characters of the status line on the screen
};

// The setups, one a line: ID, name, direction, login@server:port, local
// folder, remote folder, separated by tabs. The password is never printed.
void printList(const std::vector<std::shared_ptr<core::Transfer>>& items) {
  std::string out = "ID\tName\tDirection\tServer\tLocal folder\tRemote folder\n";
  for (const auto& tr : items) {
    out += tr->TrID + "\t" + tr->Name + "\t" + core::directionStr(tr->Direction) + "\t" +
           tr->LoginName + "@" + tr->Server + ":" + std::to_string(tr->Port) + "\t" + tr->LocalDir +
           "\t" + tr->RemoteDir + "\n";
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
  if (opened) {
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
  // than the file.
  items = core::readSetups(*store, core::secretKeyPathFor(configPath));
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
  // Before any thread exists, so that only the watcher below takes them.
  platform::holdStopRequests();

  Options options;
  std::string why;
  if (!parseOptions(argc, argv, options, why)) {
    printError(why);
    std::fputs("Try 'quorbelix-run --help'.\n", stderr);
    core::endProcess(kExitUsage);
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

  // Without a data file there is nothing to read, and opening one would make
  // it: the window's first start makes it, not the runner.
  core::Config config;
  std::vector<std::shared_ptr<core::Transfer>> items;
  std::error_code ec;
  if (std::filesystem::exists(configPath, ec)) {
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

  RunnerObserver observer(!options.quiet && platform::stderrIsTerminal());
  core::RunSettings settings;
  settings.connect.knownHostsPath = core::knownHostsPath(appDir);
  settings.keptLogPath = core::keptLogPath(appDir);
  // main() never returns but through endProcess(), so the controller, the
  // settings and the observer outlive the run's thread and the watcher.
  core::RunController controller(observer, config, std::move(settings));
  if (!controller.start(std::move(list))) core::endProcess(kExitFailed);

  // A request that came before start() is delivered now and reaches the run.
  platform::watchStopRequests([&controller](int count) {
    if (count == 1) {
      controller.stop();
    } else {
      core::endProcess(kExitFailed);
    }
  });

  const std::optional<core::RunEnd> end = controller.waitForEnd();
  core::endProcess(end == core::RunEnd::Failed ? kExitFailed : kExitOk);
}
