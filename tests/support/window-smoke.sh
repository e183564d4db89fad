#!/usr/bin/env bash
# The window smoke test of the Windows build, under wine on a private Xvfb:
#   window-smoke.sh SETUP.exe QBX-WINDOW.exe GRAB-SCREEN SCREENSHOT.png PREFIX
# SETUP.exe         the installer (scripts/quorbelix.nsi)
# QBX-WINDOW.exe    tests/support/window_control_win.cpp, cross-built
# GRAB-SCREEN       tests/support/grab_screen.cpp, built for this machine
# PREFIX            the wine prefix of the test, made once and reused
# Installs silently into Program Files, starts quorbelix.exe from there, finds
# its window by the exact title "Quorbelix - Stopped", saves a picture of it,
# closes it as the close box does and checks: exit code 0 and settings.ini
# written in the roaming folder. Then uninstalls silently and checks that the
# program folder is gone and the data folder stayed.
set -uo pipefail

setup=$1 control=$2 grab=$3 shot=$4
export WINEPREFIX=$5
export WINEDEBUG=-all
# No Mono or Gecko prompts, and no menu entries written on this machine for
# the Start-menu shortcut the installer makes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
title="Quorbelix - Stopped"

fail() { echo "window smoke test: FAILED: $*" >&2; exit 1; }

xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [ -n "${displayfile:-}" ] && rm -f "$displayfile"
  [ -n "${runtime:-}" ] && rm -rf "$runtime"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and tells it.
displayfile=$(mktemp /tmp/qbx-xvfb-XXXXXX)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
  sleep 0.1
done
[ -s "$displayfile" ] || fail "Xvfb named no display"
DISPLAY=:$(head -n 1 "$displayfile")
export DISPLAY

if [ ! -f "$WINEPREFIX/.qbx-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 && wineserver -w || fail "wineboot"
  # Windows drawn by wine itself, title bar included (no window manager
  # here), and no crash dialog that would wait for a click.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.qbx-ready"
fi

appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
appdata=$(winepath -u "$appdata" 2>/dev/null)
[ -n "$appdata" ] || fail "no roaming folder in the prefix"
data=$appdata/Brelloc/quorbelix
programs=$(winepath -u 'C:\Program Files\Quorbelix' 2>/dev/null)
rm -f "$data/settings.ini"

# Install, silently.
wine "$setup" /S || fail "the installer ended with $?"
for f in quorbelix.exe quorbelix-run.exe quorbelix-kv.exe app.ico new16.png exit16@2x.png \
         uninstall.exe; do
  [ -f "$programs/$f" ] || fail "$f not installed in $programs"
done
menu=$(winepath -u "$(wine cmd /c 'echo %ProgramData%' 2>/dev/null | tr -d '\r')")
[ -f "$menu/Microsoft/Windows/Start Menu/Programs/Quorbelix.lnk" ] ||
  fail "no Start-menu entry"

# Start the window from the installed folder; wine's exit code is the program's.
(cd "$programs" && exec wine ./quorbelix.exe) &
app_pid=$!
rect=$(wine "$control" find "$title" 60 | tr -d '\r') || fail "no window titled \"$title\""
# Let the first paint finish before the picture.
sleep 2
mkdir -p "$(dirname "$shot")"
runtime=$(mktemp -d /tmp/qbx-grab-XXXXXX)
# shellcheck disable=SC2086 # the rectangle is four numbers
XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=xcb "$grab" "$shot" $rect || fail "no screenshot"
code=$(wine "$control" close "$title" 30 | tr -d '\r') || fail "the window did not close"
wait "$app_pid"
rc=$?
app_pid=""
[ "$code" = 0 ] && [ "$rc" = 0 ] || fail "quorbelix.exe ended with $code (wine: $rc)"
[ -s "$data/settings.ini" ] || fail "no settings.ini in $data"
grep -q '^mainWindow|' "$data/settings.ini" || fail "settings.ini holds no window placement"
[ -f "$data/config.kv" ] || fail "no config.kv in $data"

# Uninstall, silently: the program folder goes, the data folder stays. The
# uninstaller copies itself away and returns at once; wineserver -w waits.
wine "$programs/uninstall.exe" /S || fail "the uninstaller ended with $?"
wineserver -w
[ ! -e "$programs" ] || fail "the uninstaller left $programs"
[ -f "$data/config.kv" ] && [ -f "$data/settings.ini" ] || fail "the uninstaller removed $data"

echo "window smoke test: installed, window \"$title\" $rect shown, closed with exit code 0," \
     "settings.ini written, uninstalled with the data folder kept (picture: $shot)"
