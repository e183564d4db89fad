#!/usr/bin/env bash
# Moves one 256 MiB file and 2,000 files of 4 KiB up and down through the
# project's engine (transfer_bench) and through OpenSSH's `sftp -b`, against
# the same private sshd, on loopback and through delay proxies that make a
# 20 ms and a 100 ms round trip. Prints times and the OpenSSH/engine ratios
# (above 1: the engine is faster), whole and without the login, since the
# engine logs in with a password and OpenSSH with a key, then a summary
# table. Needs root (the private sshd). `make bench` runs it.
#
#   bench/run-all.sh [BUILD_DIR]      (default: build)
#
# Environment: QBX_BENCH_BIG_MIB (256), QBX_BENCH_SMALL_COUNT (2000),
# QBX_BENCH_RTTS (round trips in ms for the large file, "0 20 100"; 0 is
# plain loopback), QBX_BENCH_SMALL_RTTS (the same for the small files,
# "0 20": at 100 ms each tool spends several round trips a file, which makes
# thousands of files a matter of many minutes).
#
# The engine keeps every safety step of a real run: an upload asks the
# server to flush each file (fsync@openssh.com) and checks the close before
# it removes the source; a download flushes each copy and its folder to the
# local disk and looks at the remote file again before removing it. OpenSSH's
# sftp runs without -f, so it flushes nothing.
#
# QBX_BENCH_BIG_MIB and QBX_BENCH_SMALL_COUNT shrink the data sets;
# QBX_BENCH_DELAYED=0 leaves out the rounds through the delay proxy.
#
# A move is a copy and the removal of the source, so OpenSSH's runs include
# the removal too (`rm` on the server after a download, on the local side
# after an upload). OpenSSH's sftp logs in with a key made for this run: the
# test server takes passwords only through a prompt, and sshpass is not one
# of our dependencies.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
bin=$build/bin
sshd_sh=$root/tests/support/sshd.sh
big_mib=${QBX_BENCH_BIG_MIB:-256}
small_count=${QBX_BENCH_SMALL_COUNT:-2000}
rtts=${QBX_BENCH_RTTS:-0 20 100}
small_rtts=${QBX_BENCH_SMALL_RTTS:-0 20}

die() { echo "run-all.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "must run as root (it starts a private sshd)"
for t in transfer_bench delay_proxy; do [ -x "$bin/$t" ] || die "$bin/$t missing (build with -DQBX_BENCH=ON)"; done
command -v sftp >/dev/null || die "OpenSSH's sftp not found"

work=$(mktemp -d /tmp/qbx-bench-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$sshd_sh" stop "$work/state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The private test server gives the user, the password and a remote folder;
# a second sshd from its configuration also takes this run's key, and both
# clients use that one.
mkdir "$work/state"
bash "$sshd_sh" start "$work/state" standard ed25519 >/dev/null
field() { sed -n "s/^$1=//p" "$work/state/state"; }
user=$(field user)
password=$(field password)
remote=$(field remote)

ssh-keygen -q -t ed25519 -N '' -C qbx-bench -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 0644 "$work/authorized_keys"

wait_for() {  # file text
  local i
  for i in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  sed -e "s/^Port .*/Port $port/" -e "s|^PidFile .*|PidFile $work/sshd.pid|" \
      -e 's/^PubkeyAuthentication no/PubkeyAuthentication yes/' \
      -e "s|^AuthorizedKeysFile none|AuthorizedKeysFile $work/authorized_keys|" \
      "$work/state/sshd_config" >"$work/sshd_config"
  : >"$work/sshd.log"
  setsid /usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  wait_for "$work/sshd.log" "Server listening" && break
  port=
done
[ -n "$port" ] || die "the bench sshd did not start: $(tail -n 3 "$work/sshd.log")"

declare -A proxy_ports
for rtt in $(printf '%s\n' $rtts $small_rtts | sort -un); do
  [ "$rtt" = 0 ] && continue
  proxy_port=
  for _ in $(seq 1 20); do
    candidate=$((20000 + RANDOM % 40000))
    "$bin/delay_proxy" "$candidate" "$port" $((rtt / 2)) >"$work/proxy-$rtt.out" 2>&1 &
    pids+=($!)
    if wait_for "$work/proxy-$rtt.out" listening; then proxy_port=$candidate; break; fi
  done
  [ -n "$proxy_port" ] || die "the delay proxy for $rtt ms did not start"
  proxy_ports[$rtt]=$proxy_port
done

echo "making the data: one file of $big_mib MiB, $small_count files of 4 KiB"
mkdir -p "$work/local/big" "$work/local/small" "$work/down/big" "$work/down/small"
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/local/big/big.bin"
head -c $((small_count * 4096)) /dev/urandom | (cd "$work/local/small" && split -b 4096 -a 5 -d - f)
for set in big small; do
  install -d -o "$user" "$remote/$set"
  (cd "$work/local/$set" && sha256sum -- * | sort) >"$work/$set.sums"
done

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
sums_of() { (cd "$1" && sha256sum -- * | sort); }
check() {  # folder set
  sums_of "$1" | cmp -s - "$work/$2.sums" || die "the files in $1 differ from the originals"
}
back_home() {  # set: the downloaded files become the next run's source
  find "$work/down/$1" -maxdepth 1 -type f -exec mv -t "$work/local/$1" {} +
}

engine() {  # port dir(up|down) set -> "seconds login-seconds"
  local local_dir=$work/local/$3 t0 t1 login
  [ "$2" = down ] && local_dir=$work/down/$3
  t0=$(now)
  QBX_BENCH_PASSWORD=$password "$bin/transfer_bench" 127.0.0.1 "$1" "$user" "$local_dir" "$remote/$3" "$2" \
    "$work/known_hosts" >"$work/engine.out" || die "engine $2 $3 failed: $(cat "$work/engine.out")"
  t1=$(now)
  login=$(sed -n 's/^connect=\([0-9.]*\) .*/\1/p' "$work/engine.out")
  echo "$(calc "$t1 - $t0") ${login:-0}"
}

openssh() {  # port dir set -> seconds
  local batch=$work/batch t0 t1
  if [ "$2" = up ]; then
    printf 'put %s/* %s/\n' "$work/local/$3" "$remote/$3" >"$batch"
  else
    printf 'get %s/* %s/\nrm %s/*\n' "$remote/$3" "$work/down/$3" "$remote/$3" >"$batch"
  fi
  t0=$(now)
  sftp -q -b "$batch" -i "$work/client_key" -P "$1" -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$work/known_hosts_openssh" "$user@127.0.0.1" \
    >"$work/openssh.out" 2>&1 || die "sftp $2 $3 failed: $(tail -n 3 "$work/openssh.out")"
  [ "$2" = up ] && find "$work/local/$3" -maxdepth 1 -type f -delete
  t1=$(now)
  calc "$t1 - $t0"
}

# The time OpenSSH's sftp takes to start, log in and leave, doing nothing
# else: the best of three.
openssh_login() {  # port -> seconds
  local best="" t0 t1 d
  printf 'pwd\n' >"$work/batch"
  for _ in 1 2 3; do
    t0=$(now)
    sftp -q -b "$work/batch" -i "$work/client_key" -P "$1" -F /dev/null -o BatchMode=yes \
      -o IdentitiesOnly=yes -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile="$work/known_hosts_openssh" "$user@127.0.0.1" >/dev/null 2>&1 ||
      die "sftp could not log in"
    t1=$(now)
    d=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "$d < $best")" = 1.000000 ]; then best=$d; fi
  done
  echo "$best"
}

# One round: both tools, both directions, one data set, one network. The
# engine logs in with the password, OpenSSH with a key, so besides the whole
# times the line gives the rate and the ratio without the login (the
# engine's own connect time; OpenSSH's from openssh_login).
round() {  # label port set
  local eu euc ed edc ou od ol unit
  ol=$(openssh_login "$2")
  read -r eu euc <<<"$(engine "$2" up "$3")";   check "$remote/$3" "$3"
  read -r ed edc <<<"$(engine "$2" down "$3")"; check "$work/down/$3" "$3"; back_home "$3"
  ou=$(openssh "$2" up "$3");   check "$remote/$3" "$3"
  od=$(openssh "$2" down "$3"); check "$work/down/$3" "$3"; back_home "$3"
  if [ "$3" = big ]; then unit="MB/s"; n=$(calc "$big_mib * 1.048576"); else unit="files/s"; n=$small_count; fi
  line() {  # dir engine-s engine-login-s openssh-s
    printf '%-9s %-5s %-4s engine %7.2f s (login %4.2f) %8.1f %-7s  openssh %7.2f s (login %4.2f) %8.1f %-7s  ratio %5.2f, without login %5.2f\n' \
      "$1" "$3" "$2" "$4" "$5" "$(calc "$n / ($4 - $5)")" "$unit" "$6" "$ol" "$(calc "$n / ($6 - $ol)")" \
      "$unit" "$(calc "$6 / $4")" "$(calc "($6 - $ol) / ($4 - $5)")"
  }
  line "$1" up "$3" "$eu" "$euc" "$ou"
  line "$1" down "$3" "$ed" "$edc" "$od"
  local what
  if [ "$3" = big ]; then what="$big_mib MiB file"; else what="$small_count × 4 KiB"; fi
  summary+=("$(printf '| %s | %s | up | %.2f (%.2f) | %.2f (%.2f) | %.2f | %.2f |' "$what" "$1" \
    "$eu" "$euc" "$ou" "$ol" "$(calc "$ou / $eu")" "$(calc "($ou - $ol) / ($eu - $euc)")")")
  summary+=("$(printf '| %s | %s | down | %.2f (%.2f) | %.2f (%.2f) | %.2f | %.2f |' "$what" "$1" \
    "$ed" "$edc" "$od" "$ol" "$(calc "$od / $ed")" "$(calc "($od - $ol) / ($ed - $edc)")")")
}

summary=()
echo "load before: $(uptime)"
echo "times include connecting and removing the sources; rates leave the login out;"
echo "ratio = OpenSSH time / engine time (above 1: the engine is faster)"
for rtt in $rtts; do
  if [ "$rtt" = 0 ]; then label=loopback; p=$port; else label="${rtt}ms-rtt"; p=${proxy_ports[$rtt]}; fi
  round "$label" "$p" big
done
for rtt in $small_rtts; do
  if [ "$rtt" = 0 ]; then label=loopback; p=$port; else label="${rtt}ms-rtt"; p=${proxy_ports[$rtt]}; fi
  round "$label" "$p" small
done
echo "load after: $(uptime)"
echo
echo "| data | network | dir | engine s (login) | OpenSSH s (login) | ratio | ratio without login |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
