#!/usr/bin/env bash
# Installs every Debian package that building and testing need, when it is missing.
# Run as root on Debian 12. Does nothing when everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev zlib1g-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
