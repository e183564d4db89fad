#!/usr/bin/env bash
# Builds the Debian package of the three programs from an existing build
# folder (make package builds it first):
#   package-deb.sh BUILD     writes BUILD/quorbelix_VERSION-1_ARCH.deb
# What goes in is what `cmake --install` puts under /usr (cmake/QbxInstall.cmake),
# stripped, with the manual pages compressed, the copyright and changelog
# Debian asks for, and the shared libraries' packages as dependencies
# (dpkg-shlibdeps). When lintian is installed, its verdict follows.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=$(cd "${1:?usage: package-deb.sh BUILD}" && pwd)
version=$(sed -n 's/^project(Quorbelix VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
arch=$(dpkg --print-architecture)
revision=1
deb=$build/quorbelix_${version}-${revision}_${arch}.deb

stage=$(mktemp -d "$build/.package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$root/usr/share/doc/quorbelix
mkdir -p "$doc"
gzip -9n "$root"/usr/share/man/man1/*.1
cat >"$doc/copyright" <<TXT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Quorbelix
Source: the Quorbelix source tree

Files: *
Copyright: 2026 the Quorbelix developers
License: MIT
 Permission is hereby granted, free of charge, to any person obtaining a copy
 of this software and associated documentation files (the "Software"), to deal
 in the Software without restriction, including without limitation the rights
 to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 copies of the Software, and to permit persons to whom the Software is
 furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in
 all copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
TXT
date=$(git -C "$repo" log -1 --format=%aD 2>/dev/null || date -R)
# The maintainer is whoever made the tree's last commit.
maintainer=$(git -C "$repo" log -1 --format='%an <%ae>' 2>/dev/null || true)
[ -n "$maintainer" ] || maintainer="Quorbelix developers <root@$(hostname -f 2>/dev/null || hostname)>"
printf 'quorbelix (%s-%s) unstable; urgency=medium\n\n  * Built from the Quorbelix source tree.\n\n -- %s  %s\n' \
  "$version" "$revision" "$maintainer" "$date" | gzip -9n >"$doc/changelog.Debian.gz"

# libssh2 is linked in on purpose: Debian's own libssh2 before trixie is 1.10,
# and the programs need 1.11 (built from Debian's source, with our patches).
# The package is no upload to Debian's archive, so it closes no bug there.
overrides=$root/usr/share/lintian/overrides
mkdir -p "$overrides"
printf '%s\n' 'quorbelix: embedded-library libssh2 *' \
  'quorbelix: initial-upload-closes-no-bugs *' >"$overrides/quorbelix"

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
mkdir -p "$stage/debian"
printf 'Source: quorbelix\n\nPackage: quorbelix\nArchitecture: any\n' >"$stage/debian/control"
mapfile -t programs < <(find "$root/usr/bin" "$root/usr/libexec" -type f -perm -u+x)
depends=$(cd "$stage" && dpkg-shlibdeps -O "${programs[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<TXT
Package: quorbelix
Version: ${version}-${revision}
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: move files between a local folder and an SSH server over SFTP
 Quorbelix keeps a catalogue of transfer setups (server, port, login,
 password or key file, local folder, remote folder, direction) and moves
 every plain file of the source folder to the destination, deleting each
 source only after its copy is safely written, once or every few minutes.
 .
 The package holds the window (quorbelix), the runner for cron and systemd
 timers (quorbelix-run, with example user units) and the tool for its
 record store (quorbelix-kv).
TXT
find "$root" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" || true
fi
