#!/usr/bin/env bash
# Builds libssh2 1.11.1 from Debian's own source package (trixie) once, as a
# static library, into a cache folder outside the repository, and prints
# that folder. A cache that is already complete is reused as it stands.
#
#   build-libssh2.sh [PLATFORM] [CACHE]
#
# PLATFORM   linux-x86_64 (default: this machine, linux-<uname -m>), or
#            windows-x86_64 (MinGW-w64 cross build on a static libcrypto
#            that scripts/build-openssl-windows.sh builds from Debian's
#            OpenSSL source)
# CACHE      default /var/cache/quorbelix; the build lands in
#            CACHE/libssh2-1.11.1-PLATFORM with include/, lib/libssh2.a and
#            lib/cmake/libssh2/, which the top CMakeLists.txt finds through
#            QBX_LIBSSH2_ROOT. For Windows the folder's name ends in the
#            Debian version of the OpenSSL it links
#            (libssh2-1.11.1-windows-x86_64-openssl-VERSION), so a newer
#            OpenSSL builds anew; the script prints the OpenSSL folder on the
#            line before the libssh2 folder.
set -euo pipefail

version=1.11.1
here=$(cd "$(dirname "$0")" && pwd)
platform=${1:-linux-$(uname -m)}
cache=${2:-/var/cache/quorbelix}
prefix=$cache/libssh2-$version-$platform

die() { echo "build-libssh2: $*" >&2; exit 1; }

case "$platform" in
  linux-*)
    toolchain=()
    zlib=ON
    ;;
  windows-x86_64)
    command -v x86_64-w64-mingw32-gcc >/dev/null || die "x86_64-w64-mingw32-gcc missing (mingw-w64)"
    openssl=$(bash "$here/build-openssl-windows.sh" "$cache" | tail -n 1)
    [ -f "$openssl/lib/libcrypto.a" ] || die "no libcrypto in $openssl"
    prefix=$prefix-openssl-$(basename "$openssl" | sed 's/^openssl-//; s/-windows-x86_64$//')
    # The project's own toolchain: libraries from the mingw sysroot and the
    # OpenSSL folder only, never the build machine's. No zlib: compression
    # is off by default in the protocol.
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" -DQBX_WINDOWS_DEPS="$openssl"
               -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON
               -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_CROSSCOMPILING_EMULATOR=)
    zlib=OFF
    echo "$openssl"
    ;;
  *) die "unknown platform $platform (linux-<arch> or windows-x86_64)" ;;
esac

# The marker is written last, so a build cut short is made again; its name
# changes with our patches, so a build without them is made again too.
marker=.qbx-built-patched-4
if [ -f "$prefix/$marker" ]; then
  echo "$prefix"
  exit 0
fi

src=$(bash "$here/fetch-debian-source.sh" libssh2 trixie "$cache/src" | tail -n 1)
[ -f "$src/CMakeLists.txt" ] || die "no libssh2 source in $src"
case "$(basename "$src")" in
  "libssh2-$version") ;;
  *) die "expected libssh2-$version, Debian gave $(basename "$src")" ;;
esac

build=$(mktemp -d "$cache/.build-libssh2-$platform.XXXXXX")
trap 'rm -rf "$build"' EXIT
rm -rf "$prefix"
echo "building libssh2 $version for $platform into $prefix" >&2
# Debian's source, with our fixes of faults it still has (patches/), applied
# to a copy so the unpacked source stays as Debian gave it.
cp -a "$src" "$build/src"
src=$build/src
for p in "$here"/patches/libssh2-*.patch; do
  patch -d "$src" -p1 --forward --quiet <"$p" || die "patch $(basename "$p") does not apply"
done
cmake -S "$src" -B "$build/obj" "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DCRYPTO_BACKEND=OpenSSL \
  -DENABLE_ZLIB_COMPRESSION="$zlib" >"$build/configure.log" 2>&1 ||
  { tail -n 20 "$build/configure.log" >&2; die "configure failed"; }
cmake --build "$build/obj" -j "${JOBS:-2}" >"$build/build.log" 2>&1 ||
  { tail -n 30 "$build/build.log" >&2; die "build failed"; }
cmake --install "$build/obj" >/dev/null
touch "$prefix/$marker"
echo "$prefix"
