#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libssl-dev libsodium-dev zlib1g-dev nlohmann-json3-dev
  dpkg-dev
  libgtest-dev googletest
  openssh-server openssh-client passwd
  clang-format
  clang libclang-rt-14-dev
  xvfb xauth
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libssh2 1.11 (bookworm ships 1.10): built once from Debian's own source
# package into a cache that CMake finds (QBX_LIBSSH2_ROOT).
$sudo bash "$(dirname "$0")/build-libssh2.sh" >/dev/null
