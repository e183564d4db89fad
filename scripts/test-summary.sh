#!/usr/bin/env bash
# Says after a CTest run how many tests did not run here and why, so that a
# skip (no sshd, not root, ...) is never mistaken for a pass. Reads the log of
# the last run in BUILD_DIR; prints nothing when every test ran.
#
#   test-summary.sh BUILD_DIR
set -euo pipefail

log="${1:?usage: test-summary.sh BUILD_DIR}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0

# GoogleTest programs list their skipped tests as "QBX-SKIPPED:   Suite.Test: why"
# (tests/support/gtest_main.cpp); Qt Test programs print "SKIP   : Class::test() why".
awk '
  match($0, /^[0-9]+\/[0-9]+ Test: /) { program = substr($0, RLENGTH + 1); next }
  /^QBX-SKIPPED:   / || /^SKIP   : / {
    if (!(program in count)) { order[++programs] = program; why[program] = $0 }
    count[program]++; total++
  }
  END {
    if (total == 0) exit
    printf "\n*** %d test%s SKIPPED in %d program%s (not run here, not passed):\n", \
      total, total == 1 ? "" : "s", programs, programs == 1 ? "" : "s"
    for (i = 1; i <= programs; i++) {
      p = order[i]; w = why[p]
      sub(/^QBX-SKIPPED:   /, "", w); sub(/^SKIP   : /, "", w)
      printf "***   %s: %d, e.g. %s\n", p, count[p], w
    }
    print "*** With CI=true a missing sshd or root is a failure instead."
  }
' "$log"
