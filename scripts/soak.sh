#!/usr/bin/env bash
# Soak: quorbelix-run in repeated mode against a private sshd (tests/support/
# sshd.sh) while producers keep filling the local folder of an upload setup
# and the remote folder of a download setup, some files written slowly. After
# SECONDS the producers stop; the runner gets time to take what is left, is
# stopped, and every produced file must have arrived exactly once, whole,
# and no file may have been removed while it was being written.
#
#   scripts/soak.sh BUILD_DIR [SECONDS]     (as root; `make soak` runs it)
#
# SOAK_INTERVAL sets the minutes between passes (default 0: the next pass
# starts as soon as one ends). Exit status 0 when nothing was lost.
set -euo pipefail

build=$(cd "${1:?usage: scripts/soak.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-600}
interval=${SOAK_INTERVAL:-0}
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "soak: run as root (it starts a private sshd)" >&2; exit 1; }
for exe in quorbelix-run qbx-store-setups; do
  [ -x "$build/bin/$exe" ] || { echo "soak: $build/bin/$exe is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/qbx-soak-XXXXXX)
chmod 0755 "$work"
state=$work/sshd
runner_pid=""
producer_pids=()
cleanup() {
  for p in "${producer_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  touch "$work/done"
  [ -s "$work/runner.pid" ] && kill -9 "$(cat "$work/runner.pid")" 2>/dev/null || true
  [ -n "$runner_pid" ] && wait "$runner_pid" 2>/dev/null || true
  bash "$root/tests/support/sshd.sh" stop "$state" >/dev/null 2>&1 || true
  [ -n "${SOAK_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tests/support/sshd.sh" start "$state" standard >/dev/null
value() { sed -n "s/^$1=//p" "$state/state"; }
port=$(value port); user=$(value user); password=$(value password); remote=$(value remote)

up_src=$work/up-src; up_dst=$remote/up
down_src=$remote/down; down_dst=$work/down-dst
mkdir -p "$up_src" "$down_dst" "$up_dst" "$down_src" "$work/manifest" "$work/config"
chown "$user:" "$up_dst" "$down_src"
XDG_CONFIG_HOME=$work/config "$build/bin/qbx-store-setups" 1 "$interval" \
  up 0 127.0.0.1 "$port" "$user" "$password" "$up_src" "$up_dst" \
  down 1 127.0.0.1 "$port" "$user" "$password" "$down_dst" "$down_src"

# A producer writes files under their final names into DIR, each of random
# size (up to 2 MiB); a slow one writes its file in six pieces over a few
# seconds, a fast one renames a finished file in. The data is made first in
# a staging folder of its own, so the manifest's checksum is of what was
# meant to arrive. A file that vanished while it was being written is listed
# as removed too early.
produce() {
  local dir=$1 tag=$2 slow=$3 n=0 name size piece i stage
  stage=$work/stage-$tag
  mkdir -p "$stage"
  while [ ! -e "$work/stop" ]; do
    n=$((n + 1))
    name="$tag-$n"
    size=$(( (RANDOM * 32768 + RANDOM) % (2 * 1024 * 1024) + 1 ))
    head -c "$size" /dev/urandom >"$stage/$name"
    echo "$name $(sha256sum <"$stage/$name" | cut -d' ' -f1)" >>"$work/manifest/$tag"
    if [ "$slow" = 1 ]; then
      piece=$(( (size + 5) / 6 ))
      : >"$dir/$name"
      for i in 0 1 2 3 4 5; do
        if [ ! -e "$dir/$name" ]; then echo "$name" >>"$work/removed-while-written"; break; fi
        dd if="$stage/$name" of="$dir/$name" bs="$piece" skip="$i" seek="$i" count=1 \
          conv=notrunc status=none
        sleep 0.$((RANDOM % 9 + 1))
      done
      rm -f "$stage/$name"
    else
      mv "$stage/$name" "$dir/$name"
    fi
    sleep 0.$((RANDOM % 5))
  done
}

produce "$up_src" up-fast 0 & producer_pids+=($!)
produce "$up_src" up-slow 1 & producer_pids+=($!)
produce "$down_src" down-fast 0 & producer_pids+=($!)
produce "$down_src" down-slow 1 & producer_pids+=($!)

# An error line ends a run (a source that changed during its copy, for one);
# a scheduler would start it again, and so does this loop.
(
  while [ ! -e "$work/done" ]; do
    XDG_CONFIG_HOME=$work/config "$build/bin/quorbelix-run" >>"$work/run.log" 2>&1 &
    echo $! >"$work/runner.pid"
    wait $! || true
    echo x >>"$work/runner-starts"
    sleep 1
  done
) &
runner_pid=$!
echo "soak: ${seconds} s of producers and repeated runs (work folder $work)"
sleep "$seconds"
touch "$work/stop"
for p in "${producer_pids[@]}"; do wait "$p" || true; done
producer_pids=()
# The last files need a pass or two to go; then the runner is stopped.
for _ in $(seq 1 120); do
  [ -z "$(ls -A "$up_src" "$down_src" 2>/dev/null)" ] && break
  kill -0 "$runner_pid" 2>/dev/null || break
  sleep 1
done
touch "$work/done"
kill -TERM "$(cat "$work/runner.pid")" 2>/dev/null || true
wait "$runner_pid" || true
runner_pid=""

# Every produced file: once in the log, whole at its destination, gone at
# its source.
lost=0; whole=0; bytes=0; problems=$work/problems
: >"$problems"
check_tag() {
  local tag=$1 setup=$2 verb=$3 dst=$4 src=$5 name sum got count
  [ -s "$work/manifest/$tag" ] || return 0
  while read -r name sum; do
    count=$(grep -cF -- "$setup $verb '$name'" "$work/run.log" || true)
    got=$(sha256sum <"$dst/$name" 2>/dev/null | cut -d' ' -f1 || true)
    if [ "$got" = "$sum" ] && [ "$count" = 1 ] && [ ! -e "$src/$name" ]; then
      whole=$((whole + 1)); bytes=$((bytes + $(stat -c %s "$dst/$name")))
    elif [ -e "$src/$name" ] && [ "$(sha256sum <"$src/$name" | cut -d' ' -f1)" = "$sum" ]; then
      echo "not moved (still whole at its source): $name" >>"$problems"
    else
      echo "LOST or damaged: $name (log lines: $count, destination checksum: ${got:-none})" >>"$problems"
      lost=$((lost + 1))
    fi
  done <"$work/manifest/$tag"
}
check_tag up-fast up send "$up_dst" "$up_src"
check_tag up-slow up send "$up_dst" "$up_src"
check_tag down-fast down received "$down_dst" "$down_src"
check_tag down-slow down received "$down_dst" "$down_src"
early=0
[ -s "$work/removed-while-written" ] && early=$(wc -l <"$work/removed-while-written")
produced=$(cat "$work"/manifest/* | wc -l)
kept=$(grep -c 'changed during the copy' "$work/run.log" || true)
errors=$(grep -c ' Error' "$work/run.log" || true)
starts=$(wc -l <"$work/runner-starts")
passes=$(( $(grep -c 'Accepted password' "$state/sshd.log" || true) / 2 ))

echo "soak: ${seconds} s, interval $interval min"
echo "  passes (two setups each):  $passes, in $starts runs of quorbelix-run"
echo "  files produced:            $produced"
echo "  arrived once and whole:    $whole ($((bytes / 1024 / 1024)) MiB)"
echo "  copies kept back because the source was still being written: $kept"
echo "  error lines in the log:    $errors"
echo "  removed while written:     $early"
echo "  files lost:                $lost"
if [ -s "$problems" ]; then head -n 20 "$problems"; fi
[ "$lost" -eq 0 ] && [ "$early" -eq 0 ] && [ "$whole" -eq "$produced" ]
