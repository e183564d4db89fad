// SPDX-License-Identifier: MIT
// A known-host file of any bytes: reading it ends in a list or an error, and
// a key it lists for an address is accepted for that address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "ssh/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = qbx::fuzz::freshPath("known_hosts");
  qbx::fuzz::writeFile(file, qbx::fuzz::asText(data, size));
  const core::KnownHosts hosts(file);
  struct Address {
    const char* host;
    int port;
  };
  for (const Address& a : {Address{"127.0.0.1", 22}, Address{"127.0.0.1", 2222},
                           Address{"example.org", 22}, Address{"::1", 8022}}) {
    std::vector<core::HostKey> keys;
    if (hosts.recorded(a.host, a.port, keys)) continue;
    (void)core::KnownHosts::methodPreference(keys);
    for (const core::HostKey& k : keys) {
      if (k.blob.empty()) continue;  // an algorithm alone: nothing to present
      if (hosts.check(a.host, a.port, k)) std::abort();
    }
  }
  return 0;
}
