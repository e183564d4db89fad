#!/usr/bin/env bash
# Unpacks one of Debian's own source packages into a cache folder, once.
#   fetch-debian-source.sh PACKAGE SUITE DEST
# Prints the unpacked source folder. The deb-src entry is derived from the
# Debian archive this machine already installs from, and lives in a private
# apt state under the cache (one per suite), so the system's own package
# sources stay as they are.
#
# The archive's index may list a newer version than the files it holds; the
# versions it lists are tried newest first, and the one taken is said on
# standard error. The unpacked folder holds .qbx-unpacked naming the suite and
# the Debian version, and a folder unpacked once for a suite is reused.
set -euo pipefail

pkg=$1 suite=$2 dest=$3
mkdir -p "$dest"
# A marker without a suite comes from before markers named one, when each
# package was fetched from one suite only.
for dir in "$dest/$pkg"-*/; do
  dir=${dir%/}
  [ -f "$dir/.qbx-unpacked" ] || continue
  marked=$(sed -n 's/^suite //p' "$dir/.qbx-unpacked")
  if [ -z "$marked" ] || [ "$marked" = "$suite" ]; then
    echo "$dir"
    exit 0
  fi
done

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

state="$dest/.apt-$suite"
mkdir -p "$state/lists/partial" "$state/parts"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$state/sources.list" <<SRC
deb-src [signed-by=$keyring] $uri $suite main
SRC
aptopts=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
         -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root)
apt-get "${aptopts[@]}" update -qq >&2

versions=$(apt-cache "${aptopts[@]}" showsrc "$pkg" | awk -v p="$pkg" '
  /^Package: / { ours = ($2 == p) }
  /^Version: / && ours { print $2 }' | sort -u | sort -r -V)
[ -n "$versions" ] || { echo "fetch-debian-source: $suite lists no source of $pkg" >&2; exit 1; }
newest=$(head -n 1 <<<"$versions")

work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
taken=""
for v in $versions; do
  if (cd "$work" && apt-get "${aptopts[@]}" source -qq "$pkg=$v" >&2); then
    taken=$v
    break
  fi
  echo "fetch-debian-source: $pkg $v is listed in $suite but could not be fetched; trying the next" >&2
  find "$work" -mindepth 1 -delete
done
[ -n "$taken" ] || { echo "fetch-debian-source: no listed version of $pkg could be fetched" >&2; exit 1; }
[ "$taken" = "$newest" ] || echo "fetch-debian-source: took $pkg $taken from $suite (newest listed: $newest)" >&2
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "${pkg}-*" | head -n 1)
[ -n "$src" ] || { echo "fetch-debian-source: $pkg did not unpack" >&2; exit 1; }
printf 'suite %s\nversion %s\n' "$suite" "$taken" >"$src/.qbx-unpacked"
name=$(basename "$src")
[ -e "$dest/$name" ] && rm -rf "${dest:?}/${name:?}"
mv "$src" "$dest/"
echo "$dest/$name"
