// SPDX-License-Identifier: MIT
#include "transfer/in_flight.h"

namespace core {

// Builds the text for an entry that stays put, and reports pass-ending errors while handing their
// status back unchanged.
std::string keptLine(const Transfer& tr, const std::string& name, const std::string& why) {
  return tr.Name + " kept '" + name + "': " + why;
}

Status logFailure(PassContext& ctx, const char* prefix, Status s) {
  if (!ctx.stoppedWaiting(s)) ctx.log.log(prefix + s.message());
  return s;
}

}  // namespace core
