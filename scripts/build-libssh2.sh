#!/usr/bin/env bash
# Builds libssh2 1.11.1 from Debian's own source package (trixie) once, as a
# static library, into a cache folder outside the repository, and prints
# that folder. A cache that is already complete is reused as it stands.
#
#   build-libssh2.sh [PLATFORM] [CACHE]
#
# PLATFORM   linux-x86_64 (default: this machine, linux-<uname -m>), or
#            windows-x86_64 (MinGW-w64 cross build; the CNG back end of
#            Windows itself, no OpenSSL)
# CACHE      default /var/cache/quorbelix; the build lands in
#            CACHE/libssh2-1.11.1-PLATFORM with include/, lib/libssh2.a and
#            lib/cmake/libssh2/, which the top CMakeLists.txt finds through
#            QBX_LIBSSH2_ROOT.
set -euo pipefail

version=1.11.1
here=$(cd "$(dirname "$0")" && pwd)
platform=${1:-linux-$(uname -m)}
cache=${2:-/var/cache/quorbelix}
prefix=$cache/libssh2-$version-$platform

die() { echo "build-libssh2: $*" >&2; exit 1; }

# The marker is written last, so a build cut short is made again; its name
# changes with our patches, so a build without them is made again too.
marker=.qbx-built-patched-4
if [ -f "$prefix/$marker" ]; then
  echo "$prefix"
  exit 0
fi

case "$platform" in
  linux-*)
    backend=OpenSSL
    toolchain=()
    ;;
  windows-x86_64)
    backend=WinCNG
    command -v x86_64-w64-mingw32-gcc >/dev/null || die "x86_64-w64-mingw32-gcc missing (mingw-w64)"
    toolchain=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc
               -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres)
    ;;
  *) die "unknown platform $platform (linux-<arch> or windows-x86_64)" ;;
esac

src=$(bash "$here/fetch-debian-source.sh" libssh2 trixie "$cache/src" | tail -n 1)
[ -f "$src/CMakeLists.txt" ] || die "no libssh2 source in $src"
case "$(basename "$src")" in
  "libssh2-$version") ;;
  *) die "expected libssh2-$version, Debian gave $(basename "$src")" ;;
esac

build=$(mktemp -d "$cache/.build-libssh2-$platform.XXXXXX")
trap 'rm -rf "$build"' EXIT
rm -rf "$prefix"
echo "building libssh2 $version for $platform ($backend) into $prefix" >&2
# Debian's source, with our fixes of faults it still has (patches/), applied
# to a copy so the unpacked source stays as Debian gave it.
cp -a "$src" "$build/src"
src=$build/src
for p in "$here"/patches/libssh2-*.patch; do
  patch -d "$src" -p1 --forward --quiet <"$p" || die "patch $(basename "$p") does not apply"
done
# zlib only for the Linux build: the Windows side has no zlib of Debian's
# to link against, and compression is off by default in the protocol anyway.
zlib=ON
[ "$backend" = WinCNG ] && zlib=OFF
cmake -S "$src" -B "$build/obj" "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DCRYPTO_BACKEND="$backend" \
  -DENABLE_ZLIB_COMPRESSION="$zlib" >"$build/configure.log" 2>&1 ||
  { tail -n 20 "$build/configure.log" >&2; die "configure failed"; }
cmake --build "$build/obj" -j "${JOBS:-2}" >"$build/build.log" 2>&1 ||
  { tail -n 30 "$build/build.log" >&2; die "build failed"; }
cmake --install "$build/obj" >/dev/null
touch "$prefix/$marker"
echo "$prefix"
