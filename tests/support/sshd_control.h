// SPDX-License-Identifier: MIT
#pragma once

// How TestSshd reaches sshd.sh and the server's processes. On Linux it runs
// them itself. A Windows test program under wine cannot run Linux programs,
// so it hands the same requests to wine-run.sh, the Linux launcher that runs
// it, through request files in the folder named by QBX_SSHD_BROKER.

#include <string>
#include <vector>

namespace qbx::test::sshd_control {

// False with `why` when servers can not be started from this process.
bool canStart(std::string& why);
// A fresh empty folder for one server's state, the same path on both sides;
// empty on failure.
std::string makeStateFolder();
// Runs sshd.sh with `args`; `out` is what it printed.
bool runScript(const std::vector<std::string>& args, std::string& out, std::string& why);
// Gives `path` (recursively) to `user`.
void chownToUser(const std::string& user, const std::string& path);
// Freezes or thaws every process below the server `serverPid`.
void pauseConnections(int serverPid, bool pause);
// Freezes or thaws the processes below the server `serverPid` that serve a
// subsystem (the ends of its process tree), leaving the connections' own
// processes answering.
void pauseSftp(int serverPid, bool pause);
// Kills (SIGKILL) every process below the server `serverPid`.
void killConnections(int serverPid);

}  // namespace qbx::test::sshd_control
