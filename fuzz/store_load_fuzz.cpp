// SPDX-License-Identifier: MIT
// A data file of any bytes: loading it, an append, a compaction, a repair
// and a second load each end in a value or an error. Where loading finds the
// file whole, the compaction keeps every live record's value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_scratch.h"
#include "kvo/repair.h"
#include "kvo/store.h"

namespace {

std::map<std::string, std::string> contents(kvo::Store& s) {
  std::map<std::string, std::string> out;
  for (const std::string& k : s.GetKeys("", -1)) {
    std::string v;
    if (!s.GetBytes(k, v)) out[k] = v;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = qbx::fuzz::freshPath("config.kv");
  qbx::fuzz::writeFile(file, qbx::fuzz::asText(data, size));

  {
    std::unique_ptr<kvo::Store> store;
    const kvo::Error loaded = kvo::Store::New(file, store);
    if (!store) std::abort();  // the file exists and is ours: it must open
    const bool whole = !loaded && !store->tailDamaged();
    for (const std::string& k : store->GetKeys("", 8)) {
      std::string v;
      (void)store->GetBytes(k, v);
    }
    // Refused behind a torn tail; otherwise the record must read back.
    if (!store->Put("fuzz", nlohmann::json("appended")) && whole) {
      std::string v;
      if (store->GetBytes("fuzz", v) || v != "\"appended\"") std::abort();
    }
    const std::map<std::string, std::string> before = contents(*store);
    const kvo::Error compacted = store->Compact();
    if (!compacted && whole) {
      if (contents(*store) != before) std::abort();  // compaction lost or changed a record
    }
    try {
      store->Close();
    } catch (const kvo::UsageError&) {
      // A compaction that could not reopen leaves the store closed.
      if (!compacted) std::abort();
    }
  }

  kvo::RepairReport report;
  (void)kvo::Repair(file, report);
  std::unique_ptr<kvo::Store> again;
  (void)kvo::Store::New(file, again);
  if (!again) std::abort();
  if (report.cut && again->tailDamaged()) std::abort();  // the repair left a torn tail
  return 0;
}
