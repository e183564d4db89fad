#!/usr/bin/env bash
# Builds OpenSSL's libcrypto for 64-bit Windows (mingw-w64), static, from
# Debian's own source package, once, into a cache folder outside the
# repository, and prints that folder. libssh2 for Windows links it
# (scripts/build-libssh2.sh windows-x86_64).
#
#   build-openssl-windows.sh [CACHE]
#
# CACHE      default /var/cache/quorbelix; the build lands in
#            CACHE/openssl-DEBIANVERSION-windows-x86_64 with include/ and
#            lib/libcrypto.a. The folder names the Debian version, so a newer
#            source package builds anew beside the old one. The source is
#            fetched once (CACHE/src/openssl-*): remove that folder to take
#            the archive's newest version.
#
# The source is trixie's (OpenSSL 3.5, supported upstream until 2030), or
# bookworm's 3.0 when the configured archive has no trixie. Only libcrypto
# is built (no libssl, no programs, no tests): about 500 s of CPU, at most
# two jobs, niced.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-/var/cache/quorbelix}
jobs=${JOBS:-2}
[ "$jobs" -gt 2 ] && jobs=2
triple=x86_64-w64-mingw32

die() { echo "build-openssl-windows: $*" >&2; exit 1; }
command -v $triple-gcc >/dev/null || die "$triple-gcc missing (mingw-w64)"

src=""
for suite in trixie bookworm; do
  if src=$(bash "$here/fetch-debian-source.sh" openssl "$suite" "$cache/src" | tail -n 1); then
    break
  fi
  echo "build-openssl-windows: no openssl source from $suite" >&2
  src=""
done
{ [ -n "$src" ] && [ -f "$src/Configure" ]; } || die "no OpenSSL source"
debversion=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
prefix=$cache/openssl-${debversion//:/_}-windows-x86_64

# The marker is written last, so a build cut short is made again.
marker=.qbx-built
if [ -f "$prefix/$marker" ]; then
  echo "$prefix"
  exit 0
fi

build=$(mktemp -d "$cache/.build-openssl-windows.XXXXXX")
trap 'rm -rf "$build"' EXIT
rm -rf "$prefix"
echo "building OpenSSL's libcrypto $debversion for windows-x86_64 into $prefix (about 500 s of CPU)" >&2
# Debian's source with Debian's patches as unpacked; built in a copy so the
# unpacked source stays as Debian gave it.
cp -a "$src" "$build/src"
log=$build/build.log
(
  cd "$build/src"
  # No shared library, modules, engines or dynamic loading: one static
  # libcrypto that needs nothing beside the program at run time.
  ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-legacy no-engine no-dso
  # The folders libcrypto would look in at run time (its configuration file
  # above all) are one that only an administrator can write, as in OpenSSL's
  # own Windows builds, never a path of this build machine that any user
  # could create on Windows. Configure would make a Windows path relative to
  # the prefix, so make takes them.
  dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
        ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
        MODULESDIR="C:/Program Files/Common Files/SSL/ossl-modules")
  nice make -j "$jobs" "${dirs[@]}" build_generated
  nice make -j "$jobs" "${dirs[@]}" libcrypto.a
) >"$log" 2>&1 || { tail -n 30 "$log" >&2; die "build failed"; }
mkdir -p "$prefix/lib" "$prefix/include/openssl"
cp "$build/src/include/openssl/"*.h "$prefix/include/openssl/"
cp "$build/src/libcrypto.a" "$prefix/lib/"
echo "$debversion" >"$prefix/$marker"
echo "$prefix"
