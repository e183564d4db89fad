// SPDX-License-Identifier: MIT
// The JSON import of any text ends in a value or an error; what it stored
// exports and imports again to the same records (equal as JSON values: -0
// comes back as 0, which JSON does not tell apart).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_scratch.h"
#include "kvo/store.h"

namespace {

std::map<std::string, nlohmann::json> contents(kvo::Store& s) {
  std::map<std::string, nlohmann::json> out;
  for (const std::string& k : s.GetKeys("", -1)) {
    std::string bytes;
    if (s.GetBytes(k, bytes)) std::abort();
    out[k] = nlohmann::json::parse(bytes);  // throws, and so fails, on a stored non-JSON value
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string first = qbx::fuzz::freshPath("a.kv");
  std::unique_ptr<kvo::Store> a;
  if (kvo::Store::New(first, a) || !a) std::abort();
  std::istringstream in{std::string(qbx::fuzz::asText(data, size))};
  if (a->ImportJSON(in)) return 0;  // refused: nothing stored, checked by the tests

  std::ostringstream exported;
  if (a->ExportJSON(exported)) std::abort();
  std::unique_ptr<kvo::Store> b;
  if (kvo::Store::New((qbx::fuzz::scratch() / "b.kv").string(), b) || !b) std::abort();
  std::istringstream back(exported.str());
  if (b->ImportJSON(back)) std::abort();  // our own export must import
  if (contents(*a) != contents(*b)) std::abort();
  return 0;
}
