#!/usr/bin/env bash
# Builds the test library that the Windows cross-build needs and Debian does
# not ship for mingw-w64, GoogleTest from bookworm's source package, into a
# prefix outside the repository:
#   build-windows-deps.sh [PREFIX]     (default /var/cache/quorbelix/mingw)
# libssh2 is not built here: scripts/build-libssh2.sh builds it for both
# platforms (windows-x86_64: the Windows CNG back end). Built once; a finished
# build is marked and reused. Prints the prefix.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cache=${QBX_WINDOWS_CACHE:-/var/cache/quorbelix}
prefix=${1:-$cache/mingw}
src=$cache/src
jobs=${JOBS:-2}
toolchain=$repo/cmake/mingw-w64.cmake

mkdir -p "$prefix" "$src"
log=$prefix/build.log

# build NAME SOURCE-FOLDER CMAKE-ARGS...
build() {
  local name=$1 source=$2
  shift 2
  local stamp=$prefix/.built-$name
  [ -f "$stamp" ] && return 0
  echo "Building $name for Windows (log: $log)" >&2
  local work
  work=$(mktemp -d "$prefix/.build-$name.XXXXXX")
  if ! { cmake -S "$source" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
           -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
           -DQBX_WINDOWS_DEPS="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" &&
         cmake --build "$work" -j "$jobs" &&
         cmake --install "$work"; } >>"$log" 2>&1; then
    echo "build-windows-deps: $name failed; see $log" >&2
    exit 1
  fi
  rm -rf "$work"
  touch "$stamp"
}

googletest_src=$(bash "$here/fetch-debian-source.sh" googletest bookworm "$src" | tail -n 1)
build googletest "$googletest_src" \
  -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON

echo "$prefix"
