#!/usr/bin/env bash
# Runs one cross-built Windows program under wine, the way CTest runs the
# Windows build's tests:
#   wine-run.sh PROGRAM.exe [ARGS...]
# The wine prefix is private (WINEPREFIX, by default wine-prefix/ beside the
# program's bin/ folder) and made once. Meanwhile this script serves the
# program's requests for private sshd servers (support/sshd_control_win.cpp):
# a Windows program cannot run sshd.sh, so it drops request files into
# QBX_SSHD_BROKER and this side runs them. Every server started for the
# program is stopped when it ends.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$1
shift

export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$program")/.." && pwd)/wine-prefix}
# No window or dialog of wine's own: the programs are console programs.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export DISPLAY=

if [ ! -f "$WINEPREFIX/.qbx-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.qbx-ready" ]; then
      wineboot -i >/dev/null 2>&1 && wineserver -w && touch "$WINEPREFIX/.qbx-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# The prefix's profile is the tests' own: they may write its roaming folder.
export QBX_PRIVATE_PROFILE=1

broker=$(mktemp -d /tmp/qbx-wine-sshd-XXXXXX)
export QBX_SSHD_BROKER=$broker
owner=$$

# The server pids this launcher started, from the state folders it serves.
owns_server() {
  local f
  for f in "$broker"/state-*/pid; do
    [ -f "$f" ] && [ "$(cat "$f")" = "$1" ] && return 0
  done
  return 1
}

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# One request: one argument per line. Only these five kinds, on folders and
# servers of this launcher's own.
handle() {
  local -a w
  mapfile -t w <"$1"
  case "${w[0]:-}" in
    sshd)
      case "${w[2]:-}" in "$broker"/state-*) ;; *) echo "not a state folder of this run"; return 1 ;; esac
      QBX_OWNER_PID=$owner bash "$here/sshd.sh" "${w[@]:1}" 2>&1
      ;;
    chown)
      case "${w[2]:-}" in /tmp/qbx-test-home/scratch-*) ;; *) echo "not a scratch folder"; return 1 ;; esac
      chown -R "${w[1]}:" "${w[2]}" 2>&1
      ;;
    pause)
      owns_server "${w[1]:-}" || { echo "not a server of this run"; return 1; }
      local sig=-CONT pid
      [ "${w[2]:-}" = 1 ] && sig=-STOP
      for pid in $(descendants "${w[1]}"); do kill "$sig" "$pid" 2>/dev/null; done
      return 0
      ;;
    pause-sftp)
      # The processes at the ends of the tree: those serving a subsystem.
      owns_server "${w[1]:-}" || { echo "not a server of this run"; return 1; }
      local sig=-CONT pid
      [ "${w[2]:-}" = 1 ] && sig=-STOP
      for pid in $(descendants "${w[1]}"); do
        pgrep -P "$pid" >/dev/null || kill "$sig" "$pid" 2>/dev/null
      done
      return 0
      ;;
    kill)
      owns_server "${w[1]:-}" || { echo "not a server of this run"; return 1; }
      for pid in $(descendants "${w[1]}"); do kill -KILL "$pid" 2>/dev/null; done
      return 0
      ;;
    *) echo "unknown request ${w[0]:-}"; return 1 ;;
  esac
}

serve() {
  local req id out rc
  while :; do
    for req in "$broker"/req-*; do
      [ -f "$req" ] || continue
      case "$req" in *.tmp) continue ;; esac
      id=${req##*/req-}
      out=$(handle "$req")
      rc=$?
      rm -f "$req"
      printf '%s\n%s' "$rc" "$out" >"$broker/rep-$id.tmp"
      mv "$broker/rep-$id.tmp" "$broker/rep-$id"
    done
    sleep 0.02
  done
}

serve &
server_pid=$!

wine "$program" "$@"
rc=$?

kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
for state in "$broker"/state-*; do
  [ -d "$state" ] && bash "$here/sshd.sh" stop "$state" >/dev/null 2>&1
done
rm -rf "$broker"
exit $rc
