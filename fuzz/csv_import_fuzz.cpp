// SPDX-License-Identifier: MIT
// The CSV import of any text, with any key column, ends in a value or an
// error; a refused table stores nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_scratch.h"
#include "kvo/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the key column, -1 to 6.
  const int keyColumn = static_cast<int>(data[0] % 8) - 1;
  const std::string file = qbx::fuzz::freshPath("config.kv");
  std::unique_ptr<kvo::Store> store;
  if (kvo::Store::New(file, store) || !store) std::abort();
  std::istringstream in{std::string(qbx::fuzz::asText(data + 1, size - 1))};
  const kvo::Error e = store->ImportCSV(in, keyColumn);
  const std::vector<std::string> keys = store->GetKeys("", -1);
  if (e && !keys.empty()) std::abort();  // an error must leave the store empty
  for (const std::string& k : keys) {
    std::string v;
    if (store->GetBytes(k, v) || v.empty() || v.front() != '{') std::abort();
  }
  return 0;
}
