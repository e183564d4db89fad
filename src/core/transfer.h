// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace core {

// One transfer setup. The password is held in clear text in memory only;
// its stored form is protected (see password.h).
struct Transfer {
  std::string TrID;
  std::string Name;
  std::string Server;
  std::int32_t Port = 0;
  std::string LoginName;
  std::string Password;
  std::string LocalDir;
  std::int32_t Direction = 0;  // 0 local to remote (upload), 1 remote to local (download)
  std::string DirectionStr;    // "->" or "<-", set just before each store
  std::string RemoteDir;
  std::string LastRunTime;  // reserved; carried along unchanged
};

}  // namespace core
