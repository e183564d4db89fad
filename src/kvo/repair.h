// SPDX-License-Identifier: MIT
#pragma once

// Mends a damaged data file, after a byte-exact copy of it has been kept
// beside it. Two kinds of damage, told apart as loading tells them:
//   - a torn tail, the last record cut short by a crash during an append:
//     the file is cut back to the end of its last whole record;
//   - damage before the last record (a checksum mismatch, bytes that are no
//     record, with sound records after them): the file is rewritten with its
//     sound records only, in their order, so that every record that can be
//     read survives. Cutting back there would lose the records after it.

#include <cstdint>
#include <string>

#include "kvo/error.h"

namespace kvo {

enum class RepairScope {
  Any,           // mend either kind of damage
  TornTailOnly,  // cut a torn tail; leave a file damaged before its last record as it is
};

struct RepairReport {
  bool cut = false;               // the file was changed (cut back or rewritten)
  bool insideDamage = false;      // the damage lay before the last record
  std::int64_t originalSize = 0;  // bytes before the repair
  std::int64_t keptSize = 0;      // bytes of sound records: the size now, when changed
  std::string copyPath;           // the copy of the damaged file; empty when nothing changed
  std::string damage;             // what is wrong at the first damaged offset; may be empty
                                  // (a header with no key byte after it is no loading error)
};

// Nothing changes when the file is sound. The file must exist and no store
// may have it open (Code::InUse, "data file is in use"). On success the
// change and the copy are durable. Whenever the copy can't be written whole
// and durable, the data file is not touched.
Error Repair(const std::string& filename, RepairReport& out, RepairScope scope = RepairScope::Any);

}  // namespace kvo
