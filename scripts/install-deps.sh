#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libexpat1-dev libssl-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  # Another package manager at work (an unattended upgrade) holds the lock
  # for a while: wait for it rather than fail at once.
  wait_lock=(-o DPkg::Lock::Timeout=300)
  $SUDO apt-get "${wait_lock[@]}" update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${wait_lock[@]}" install -y --no-install-recommends "${missing[@]}"
fi
