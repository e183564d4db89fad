#!/usr/bin/env bash
# make install and make package from a build: the installed tree works where
# DESTDIR puts it (the window's links resolve to its images, the console
# programs answer), and the .deb carries the same tree with its dependencies.
#   install_test.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /opt/qbx --strip >/dev/null
prefix=$root/opt/qbx
for f in bin/quorbelix-run bin/quorbelix-kv share/man/man1/quorbelix-run.1 \
         share/man/man1/quorbelix-kv.1 share/doc/quorbelix/examples/quorbelix-run.service \
         share/doc/quorbelix/examples/quorbelix-run.timer; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
"$prefix/bin/quorbelix-run" --version | grep -q '^quorbelix-run [0-9]' || fail "quorbelix-run --version"
"$prefix/bin/quorbelix-kv" --help | grep -q '^Usage: quorbelix-kv' || fail "quorbelix-kv --help"
if [ -e "$build/bin/quorbelix" ]; then
  # Every image the window needs, through the links, from the folder that
  # /proc/self/exe names behind bin/quorbelix.
  exe=$(readlink -f "$prefix/bin/quorbelix")
  [ "$exe" = "$prefix/libexec/quorbelix/quorbelix" ] || fail "bin/quorbelix leads to $exe"
  for res in "$repo"/resources/app.ico "$repo"/resources/*16.png "$repo"/resources/*16@2x.png; do
    cmp -s "$res" "$(dirname "$exe")/$(basename "$res")" || fail "$(basename "$res") is not beside the window"
  done
  for size in 16 24 32 48 64 128 256; do
    [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/quorbelix.png" ] || fail "no ${size}px icon"
  done
  grep -q '^Exec=quorbelix$' "$prefix/share/applications/quorbelix.desktop" || fail "desktop entry"
  grep -q '^Icon=quorbelix$' "$prefix/share/applications/quorbelix.desktop" || fail "desktop icon"
fi

deb=$(bash "$repo/scripts/package-deb.sh" "$build" | head -n 1)
[ -f "$deb" ] || fail "no package"
dpkg-deb -I "$deb" control >"$work/control"
grep -q '^Package: quorbelix$' "$work/control" || fail "package name"
grep -q '^Depends: .*libssl3' "$work/control" || fail "no dependency on libcrypto's package: $(grep Depends "$work/control")"
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/quorbelix-run ./usr/share/man/man1/quorbelix-run.1.gz \
         ./usr/share/doc/quorbelix/copyright; do
  grep -q " $f\$" "$work/contents" || fail "$f is not in the package"
done
echo "install and package: ok ($(basename "$deb"))"
