// SPDX-License-Identifier: MIT
// qbx-store-setups: writes the settings and transfer setups into the data
// file of the application folder under $XDG_CONFIG_HOME, the way the window
// stores them (passwords protected), for scripts that drive quorbelix-run
// (scripts/soak.sh).
//
//   qbx-store-setups EXEC_MODE INTERVAL  NAME DIRECTION SERVER PORT LOGIN PASSWORD LOCAL REMOTE ...

#include <cstdio>
#include <cstdlib>
#include <string>

#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "setup/transfer.h"

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 8 != 0) {
    std::fputs(
        "usage: qbx-store-setups EXEC_MODE INTERVAL [NAME DIRECTION SERVER PORT LOGIN "
        "PASSWORD LOCAL REMOTE]...\n",
        stderr);
    return 2;
  }
  std::string dir;
  if (core::Status s = core::appDataDir(dir)) {
    std::fprintf(stderr, "qbx-store-setups: %s\n", s.message().c_str());
    return 1;
  }
  const std::string path = core::configPath(dir);
  core::Config config;
  config.ExecMode = std::atoi(argv[1]);
  config.Interval = std::atoi(argv[2]);
  if (core::Status s = core::storeConfig(path, config)) {
    std::fprintf(stderr, "qbx-store-setups: %s\n", s.message().c_str());
    return 1;
  }
  for (int i = 3; i < argc; i += 8) {
    core::Transfer tr;
    tr.Name = argv[i];
    tr.TrID = std::string(argv[i]) + "-soak";
    tr.Direction = std::atoi(argv[i + 1]);
    tr.Server = argv[i + 2];
    tr.Port = std::atoi(argv[i + 3]);
    tr.LoginName = argv[i + 4];
    tr.Password = argv[i + 5];
    tr.LocalDir = argv[i + 6];
    tr.RemoteDir = argv[i + 7];
    if (core::Status s = core::storeTransfer(path, tr)) {
      std::fprintf(stderr, "qbx-store-setups: %s\n", s.message().c_str());
      return 1;
    }
  }
  return 0;
}
