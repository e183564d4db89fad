#!/usr/bin/env bash
# The Windows build of the console programs, cross-compiled with mingw-w64 and
# tested under wine.
#   windows.sh build   dependencies (first time only), quorbelix-run.exe and
#                      quorbelix-kv.exe in BUILD/dist/, and a zip of that folder
#   windows.sh test    also every non-GUI test program, run under wine
# BUILD is $QBX_WIN_BUILD (default build-win); the libraries built from
# Debian's sources live under $QBX_WINDOWS_CACHE (default /var/cache/quorbelix):
# libssh2-1.11.1-windows-x86_64 (scripts/build-libssh2.sh) and mingw
# (GoogleTest, scripts/build-windows-deps.sh).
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
libssh2=$(JOBS=$jobs bash "$here/build-libssh2.sh" windows-x86_64 "$cache" | tail -n 1)
QBX_WINDOWS_CACHE=$cache bash "$here/build-windows-deps.sh" "$deps" >/dev/null

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQBX_WINDOWS_DEPS="$deps" \
  -DQBX_LIBSSH2_ROOT="$libssh2" \
  -DQBX_GUI=OFF -DQBX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null

if [ "$what" = build ]; then
  cmake --build "$build" -j "$jobs" --target quorbelix-run quorbelix-kv
else
  cmake --build "$build" -j "$jobs"
fi

# The folder a user copies to Windows: the programs alone, stripped (the
# runtime is linked in).
version=$(sed -n 's/^project(Quorbelix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=quorbelix-$version-win64
dist=$build/dist/$name
rm -rf "$build/dist"
mkdir -p "$dist"
for exe in quorbelix-run quorbelix-kv; do
  x86_64-w64-mingw32-strip -o "$dist/$exe.exe" "$build/bin/$exe.exe"
done
(cd "$build/dist" && zip -qr "$name.zip" "$name")
echo "Windows programs: $(cd "$dist" && pwd)"
echo "Windows zip:      $(cd "$build/dist" && pwd)/$name.zip"

[ "$what" = test ] || exit 0

# Every test program under wine (tests/support/wine-run.sh runs each, with a
# private wine prefix under the build folder and the private sshd servers it
# asks for). The summary counts the test cases, not the programs.
export WINEPREFIX=$repo/$build/wine-prefix WINEDEBUG=-all
log=$build/wine-tests.log
rc=0
(cd "$build" && ctest -V -j "$jobs") >"$log" 2>&1 || rc=$?
ran=$(sed -n 's/^[0-9]*: \[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" |
      awk '{s += $1} END {print s + 0}')
passed=$(sed -n 's/^[0-9]*: \[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" |
         awk '{s += $1} END {print s + 0}')
skipped=$(sed -n 's/^[0-9]*: \[  SKIPPED \] \([0-9]*\) tests\?,.*/\1/p' "$log" |
          awk '{s += $1} END {print s + 0}')
programs=$(grep -c 'Test *#[0-9]*: .*\(Passed\|Failed\|\*\*\*\)' "$log" || true)
if [ "$rc" -ne 0 ]; then
  grep -E '^[0-9]+: \[  FAILED  \]|Failed|\*\*\*' "$log" | sort -u | head -n 40 || true
  echo "Windows tests under wine: FAILED ($ran tests ran in $programs programs, $passed passed; log: $log)"
  exit 1
fi
# Why each skipped test did not run (tests/support/gtest_main.cpp's lines).
sed -n 's/^[0-9]*: QBX-SKIPPED:   /  skipped: /p' "$log" | sort -u
echo "Windows tests under wine: $ran tests ran in $programs programs, $passed passed, $skipped skipped (log: $log)"
