// SPDX-License-Identifier: MIT
#pragma once

// Mends a data file whose last record was cut short (a crash during an
// append): the file is cut back to the end of its last whole record, after a
// byte-exact copy of it has been kept beside it.

#include <cstdint>
#include <string>

#include "kvo/error.h"

namespace kvo {

struct RepairReport {
  bool cut = false;               // the file had a damaged tail and was cut back
  std::int64_t originalSize = 0;  // bytes before the repair
  std::int64_t keptSize = 0;      // end of the last whole record: the size now
  std::string copyPath;           // the copy of the damaged file; empty when nothing was cut
  std::string damage;             // what loading says about the tail; may be empty (a header
                                  // with no key byte after it is no loading error)
};

// Nothing changes when the file has no damaged tail. The file must exist and
// no store may have it open (Code::InUse, "data file is in use"). On success
// the cut and the copy are durable. Whenever the copy can't be written whole
// and durable, the data file is not touched.
Error Repair(const std::string& filename, RepairReport& out);

}  // namespace kvo
