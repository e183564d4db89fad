#!/usr/bin/env bash
# The layout rules a build cannot see: every OS call lives in src/platform
# (no system header and no _posix/_win source file anywhere else in src/).
# Run by CTest as layout_check; prints each breach and fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
headers='windows\.h|winsock2\.h|ws2tcpip\.h|wincrypt\.h|dpapi\.h|bcrypt\.h|shlobj\.h|io\.h|unistd\.h|fcntl\.h|poll\.h|dirent\.h|netdb\.h|termios\.h|pwd\.h|signal\.h|arpa/[a-z_]+\.h|netinet/[a-z_]+\.h|sys/[a-z_]+\.h'
if hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)>" src --include='*.cpp' --include='*.h' |
          grep -v '^src/platform/'); then
  echo "system headers outside src/platform:"
  echo "$hits"
  status=1
fi
if files=$(find src -name '*_posix.cpp' -o -name '*_win.cpp' -o -name '*_win.h' | grep -v '^src/platform/'); then
  echo "platform files outside src/platform:"
  echo "$files"
  status=1
fi
[ $status = 0 ] && echo "layout: every OS call is in src/platform"
exit $status
