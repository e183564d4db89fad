#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64 and tested under wine.
#   windows.sh build   dependencies (first time only); quorbelix.exe,
#                      quorbelix-run.exe, quorbelix-kv.exe and the window's
#                      images in BUILD/dist/quorbelix-VERSION-win64/, a zip of
#                      that folder and an installer (NSIS) beside it
#   windows.sh test    also every test program, run under wine, and when the
#                      window is built the window smoke test
#                      (tests/support/window-smoke.sh)
# QBX_WINDOWS_GUI chooses the window: 0 builds the console programs only (no
# Qt, no installer); 1 builds it, cross-building Qt first when its cache is
# missing (hours); unset means 1 for build, and for test only when the Qt
# cache is already there.
# BUILD is $QBX_WIN_BUILD (default build-win); the libraries built from
# Debian's sources live under $QBX_WINDOWS_CACHE (default /var/cache/quorbelix):
# openssl-VERSION-windows-x86_64 (libcrypto, scripts/build-openssl-windows.sh),
# libssh2-1.11.1-windows-x86_64-openssl-VERSION (scripts/build-libssh2.sh),
# mingw (GoogleTest, scripts/build-windows-deps.sh) and
# qt6-6.4.2-windows-x86_64 (scripts/build-qt-windows.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"
build=${QBX_WIN_BUILD:-build-win}
cache=${QBX_WINDOWS_CACHE:-/var/cache/quorbelix}
deps=$cache/mingw
jobs=${JOBS:-2}
what=${1:-build}

bash "$here/install-windows-deps.sh"
# libssh2 on a static libcrypto from Debian's OpenSSL source: the script
# prints the OpenSSL folder, then the libssh2 folder.
ssh_libs=$(JOBS=$jobs bash "$here/build-libssh2.sh" windows-x86_64 "$cache" | tail -n 2)
openssl=$(head -n 1 <<<"$ssh_libs")
libssh2=$(tail -n 1 <<<"$ssh_libs")
QBX_WINDOWS_CACHE=$cache bash "$here/build-windows-deps.sh" "$deps" >/dev/null

gui=${QBX_WINDOWS_GUI:-}
if [ -z "$gui" ]; then
  gui=1
  [ "$what" = test ] && ! bash "$here/build-qt-windows.sh" --if-built "$cache" >/dev/null && gui=0
fi
guiargs=(-DQBX_GUI=OFF)
programs=(quorbelix-run quorbelix-kv)
if [ "$gui" = 1 ]; then
  qt=$(JOBS=$jobs bash "$here/build-qt-windows.sh" "$cache" | tail -n 1)
  guiargs=(-DQBX_GUI=ON -DQBX_QT_ROOT="$qt")
  programs=(quorbelix "${programs[@]}")
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQBX_WINDOWS_DEPS="$deps" \
  -DQBX_LIBSSH2_ROOT="$libssh2" -DQBX_OPENSSL_ROOT="$openssl" \
  "${guiargs[@]}" -DQBX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null

if [ "$what" = build ]; then
  cmake --build "$build" -j "$jobs" --target "${programs[@]}"
else
  cmake --build "$build" -j "$jobs"
fi

# The folder a user copies to Windows: the programs, stripped (the runtime and
# Qt are linked in), and the window's icon and images beside them.
version=$(sed -n 's/^project(Quorbelix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=quorbelix-$version-win64
dist=$build/dist/$name
rm -rf "$build/dist"
mkdir -p "$dist"
for exe in "${programs[@]}"; do
  x86_64-w64-mingw32-strip -o "$dist/$exe.exe" "$build/bin/$exe.exe"
done
if [ "$gui" = 1 ]; then
  cp "$build"/bin/app.ico "$build"/bin/*16.png "$build"/bin/*16@2x.png "$dist/"
fi
(cd "$build/dist" && zip -qr "$name.zip" "$name")
echo "Windows programs:  $(cd "$dist" && pwd)"
echo "Windows zip:       $(cd "$build/dist" && pwd)/$name.zip"
setup=""
if [ "$gui" = 1 ]; then
  setup=$(cd "$build/dist" && pwd)/$name-setup.exe
  makensis -V2 -DDIST="$(cd "$dist" && pwd)" -DICON="$repo/resources/quorbelix.ico" \
    -DVERSION="$version" -DOUTFILE="$setup" "$here/quorbelix.nsi" >/dev/null
  echo "Windows installer: $setup"
fi

[ "$what" = test ] || exit 0

# Every test program under wine (tests/support/wine-run.sh runs each, with a
# private wine prefix under the build folder and the private sshd servers it
# asks for). The summary counts the test cases, not the programs.
export WINEPREFIX=$repo/$build/wine-prefix WINEDEBUG=-all
log=$build/wine-tests.log
rc=0
(cd "$build" && ctest -V -j "$jobs") >"$log" 2>&1 || rc=$?
smoke=""
if [ "$gui" = 1 ]; then
  # The window's smoke test, after the test programs: a picture of the window
  # taken with this machine's Qt from the test's own X display.
  mkdir -p "$build/host"
  # shellcheck disable=SC2046 # pkg-config's flags are several words
  g++ -O1 -fPIC -o "$build/host/qbx-grab-screen" tests/support/grab_screen.cpp \
    $(pkg-config --cflags --libs Qt6Gui)
  if smoke=$(bash tests/support/window-smoke.sh "$setup" "$build/bin/qbx-window.exe" \
               "$build/host/qbx-grab-screen" "$repo/docs/windows-window.png" \
               "$repo/$build/wine-smoke" 2>&1 | tail -n 1); then
    :
  else
    rc=1
  fi
fi
ran=$(sed -n 's/^[0-9]*: \[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" |
      awk '{s += $1} END {print s + 0}')
passed=$(sed -n 's/^[0-9]*: \[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" |
         awk '{s += $1} END {print s + 0}')
skipped=$(sed -n 's/^[0-9]*: \[  SKIPPED \] \([0-9]*\) tests\?,.*/\1/p' "$log" |
          awk '{s += $1} END {print s + 0}')
ctests=$(grep -c 'Test *#[0-9]*: .*\(Passed\|Failed\|\*\*\*\)' "$log" || true)
if [ "$rc" -ne 0 ]; then
  grep -E '^[0-9]+: \[  FAILED  \]|Failed|\*\*\*' "$log" | sort -u | head -n 40 || true
  [ -n "$smoke" ] && echo "$smoke"
  echo "Windows tests under wine: FAILED ($ran tests ran in $ctests programs, $passed passed; log: $log)"
  exit 1
fi
# Why each skipped test did not run (tests/support/gtest_main.cpp's lines).
sed -n 's/^[0-9]*: QBX-SKIPPED:   /  skipped: /p' "$log" | sort -u
[ -n "$smoke" ] && echo "$smoke"
echo "Windows tests under wine: $ran tests ran in $ctests programs, $passed passed, $skipped skipped (log: $log)"
