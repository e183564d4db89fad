#!/usr/bin/env bash
# Installs the Debian packages the Windows cross-build and its wine test run
# need. Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  wine64 wine
  cmake ninja-build dpkg-dev zip
  nsis
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
