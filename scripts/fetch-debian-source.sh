#!/usr/bin/env bash
# Unpacks one of Debian's own source packages into a cache folder, once.
#   fetch-debian-source.sh PACKAGE SUITE DEST
# Prints the unpacked source folder. The deb-src entry is derived from the
# Debian archive this machine already installs from, and lives in a private
# apt state under the cache, so the system's own package sources stay as
# they are.
set -euo pipefail

pkg=$1 suite=$2 dest=$3
mkdir -p "$dest"
existing=$(find "$dest" -mindepth 1 -maxdepth 1 -type d -name "${pkg}-*" | head -n 1)
if [ -n "$existing" ] && [ -f "$existing/.qbx-unpacked" ]; then
  echo "$existing"
  exit 0
fi

# The URI of the configured Debian archive: deb822 sources first, then the
# one-line form.
uri=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /debian\/?$/) { print $i; exit } }' "$f")
  [ -n "$uri" ] && break
done
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri=$(awk '$1 == "deb" && $2 ~ /debian\/?$/ { print $2; exit }' /etc/apt/sources.list)
fi
[ -n "$uri" ] || { echo "fetch-debian-source: no Debian archive in the apt sources" >&2; exit 1; }

if ! command -v dpkg-source >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi

state="$dest/.apt"
mkdir -p "$state/lists/partial" "$state/parts"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$state/sources.list" <<SRC
deb-src [signed-by=$keyring] $uri $suite main
SRC
aptopts=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
         -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root)
apt-get "${aptopts[@]}" update -qq >&2
work=$(mktemp -d "$dest/.fetch.XXXXXX")
(cd "$work" && apt-get "${aptopts[@]}" source -qq "$pkg/$suite" >&2)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "${pkg}-*" | head -n 1)
[ -n "$src" ] || { echo "fetch-debian-source: $pkg did not unpack" >&2; exit 1; }
touch "$src/.qbx-unpacked"
mv "$src" "$dest/"
rm -rf "$work"
echo "$dest/$(basename "$src")"
