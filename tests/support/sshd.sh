#!/usr/bin/env bash
# A private OpenSSH sshd on a free loopback port, for tests. Needs root.
#
#   sshd.sh start   STATE_DIR [standard|nosftp|kbdint|nofsync|pubkey|onesession|
#                              aes-ctr-hmac|aes-ctr-etm|aes256-gcm|chacha20] [ed25519|ecdsa|rsa]
#   sshd.sh restart STATE_DIR [KEY_TYPE]   same variant and port, new host key
#   sshd.sh stop    STATE_DIR
#
# STATE_DIR is the caller's empty folder; it receives the config, the host key,
# the log and the file "state" with the lines port=, pid=, user=, password=,
# remote= (an empty folder owned by the test user). The test user "qbxtest" is
# created when missing; its random password is kept in a root-only file so that
# servers started in parallel share it. Stopping kills the server by its PID
# and removes the remote folder. The variant "pubkey" is "standard" that also
# takes the public keys listed in STATE_DIR/authorized_keys (empty at start).
set -euo pipefail

readonly test_user=qbxtest
readonly user_home=/tmp/qbx-test-home
readonly password_file=/tmp/qbx-test-user.pass
readonly lock_file=/tmp/qbx-test-sshd.lock

die() { echo "sshd.sh: $*" >&2; exit 1; }

cmd=${1:-}; state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || die "usage: sshd.sh start|restart|stop STATE_DIR [...]"
[ "$(id -u)" -eq 0 ] || die "must run as root (it starts sshd and creates the test user)"

find_sshd() {
  local s
  for s in /usr/sbin/sshd /usr/local/sbin/sshd "$(command -v sshd 2>/dev/null || true)"; do
    [ -n "$s" ] && [ -x "$s" ] && { echo "$s"; return; }
  done
  die "sshd not found (install openssh-server: scripts/install-deps.sh)"
}

ensure_user() {
  # One creator at a time; the others wait and reuse the password.
  exec 9>"$lock_file"
  flock 9
  if ! id "$test_user" >/dev/null 2>&1; then
    useradd -M -d "$user_home" -s /bin/sh "$test_user" || die "useradd $test_user failed"
    rm -f "$password_file"
  fi
  mkdir -p "$user_home"
  chown "$test_user:" "$user_home"
  chmod 0755 "$user_home"
  if [ ! -s "$password_file" ]; then
    local pw
    pw="Q$(head -c 18 /dev/urandom | base64 | tr -d '/+=\n')"
    (umask 077; printf '%s\n' "$pw" >"$password_file")
    printf '%s:%s\n' "$test_user" "$pw" | chpasswd || die "chpasswd failed"
  fi
  flock -u 9
}

write_config() {
  local variant=$1 port=$2 pwauth=yes subsystem="Subsystem sftp internal-sftp"
  local pubkey=no keys=none sessions=10 ciphers="" macs=""
  case "$variant" in
    standard) ;;
    pubkey)
      pubkey=yes; keys="$state/authorized_keys"
      # sshd reads the file as the test user.
      touch "$keys"; chmod 0644 "$keys"; chmod 0711 "$state"
      ;;
    nosftp) subsystem="" ;;
    onesession) sessions=1 ;;
    kbdint) pwauth=no ;;
    # The server still lists the extension; every fsync@openssh.com request
    # is refused ("fsync" is sftp-server's name for it: sftp-server -Q requests).
    nofsync) subsystem="Subsystem sftp internal-sftp -P fsync" ;;
    # One cipher (and MAC) each, for the client's own ways of crypting.
    aes-ctr-hmac) ciphers="Ciphers aes128-ctr"; macs="MACs hmac-sha2-256" ;;
    aes-ctr-etm) ciphers="Ciphers aes256-ctr"; macs="MACs hmac-sha2-512-etm@openssh.com" ;;
    aes256-gcm) ciphers="Ciphers aes256-gcm@openssh.com" ;;
    chacha20) ciphers="Ciphers chacha20-poly1305@openssh.com" ;;
    *) die "unknown variant $variant" ;;
  esac
  cat >"$state/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $state/host_key
PidFile $state/sshd.pid
UsePAM yes
PasswordAuthentication $pwauth
KbdInteractiveAuthentication yes
PubkeyAuthentication $pubkey
AuthorizedKeysFile $keys
PermitRootLogin no
AllowUsers $test_user
PermitEmptyPasswords no
StrictModes no
UseDNS no
PrintMotd no
MaxStartups 100:30:200
MaxAuthTries 10
MaxSessions $sessions
LoginGraceTime 60
LogLevel VERBOSE
$subsystem
$ciphers
$macs
CONF
}

make_host_key() {
  rm -f "$state/host_key" "$state/host_key.pub"
  ssh-keygen -q -t "$1" -N '' -C qbx-test -f "$state/host_key" >/dev/null || die "ssh-keygen -t $1 failed"
}

# Starts sshd on $1 and waits until it listens. Returns 2 when the port is taken.
launch() {
  local port=$1 sshd pid i
  sshd=$(find_sshd)
  write_config "$(cat "$state/variant")" "$port"
  : >"$state/sshd.log"
  setsid "$sshd" -D -f "$state/sshd_config" -E "$state/sshd.log" </dev/null >/dev/null 2>&1 &
  pid=$!
  for i in $(seq 1 200); do
    if grep -q "Server listening on" "$state/sshd.log" 2>/dev/null; then
      {
        echo "port=$port"
        echo "pid=$pid"
        echo "user=$test_user"
        echo "password=$(cat "$password_file")"
        echo "remote=$(cat "$state/remote")"
      } >"$state/state"
      echo "$pid" >"$state/pid"
      # A test that crashes must not leave its server behind.
      if [ -n "${QBX_OWNER_PID:-}" ]; then
        setsid bash -c "while kill -0 $QBX_OWNER_PID 2>/dev/null && kill -0 $pid 2>/dev/null; do sleep 1; done; kill $pid 2>/dev/null" \
          </dev/null >/dev/null 2>&1 &
      fi
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      grep -q "Address already in use" "$state/sshd.log" && return 2
      die "sshd did not start: $(tail -n 3 "$state/sshd.log" | tr '\n' ' ')"
    fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  die "sshd did not listen within 10 s"
}

stop_server() {
  [ -s "$state/pid" ] || return 0
  local pid
  pid=$(cat "$state/pid")
  if kill -0 "$pid" 2>/dev/null; then
    # Connections still open (a test that failed midway) go with the server.
    local child
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null || true); do
      kill -CONT "$child" 2>/dev/null || true
      kill "$child" 2>/dev/null || true
    done
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$state/pid"
}

case "$cmd" in
  start)
    variant=${3:-standard}; keytype=${4:-ed25519}
    command -v ssh-keygen >/dev/null || die "ssh-keygen not found (install openssh-client)"
    find_sshd >/dev/null
    mkdir -p "$state" /run/sshd
    chmod 0755 /run/sshd
    ensure_user
    echo "$variant" >"$state/variant"
    remote=$(mktemp -d "$user_home/scratch-XXXXXX")
    chown "$test_user:" "$remote"
    echo "$remote" >"$state/remote"
    make_host_key "$keytype"
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      rc=0; launch "$port" || rc=$?
      [ "$rc" -eq 0 ] && exit 0
      [ "$rc" -eq 2 ] || exit 1
    done
    die "no free loopback port found"
    ;;
  restart)
    [ -s "$state/state" ] || die "no server state in $state"
    port=$(sed -n 's/^port=//p' "$state/state")
    stop_server
    make_host_key "${3:-ed25519}"
    launch "$port" || die "could not listen again on port $port"
    ;;
  stop)
    stop_server
    if [ -s "$state/remote" ]; then
      remote=$(cat "$state/remote")
      case "$remote" in "$user_home"/scratch-*) rm -rf "$remote" ;; esac
    fi
    ;;
  *) die "unknown command $cmd" ;;
esac
