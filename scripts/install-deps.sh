#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/install-deps.sh            the Linux build
#   scripts/install-deps.sh --windows  and the Windows cross build with wine
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libexpat1-dev libssl-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
)
if [[ "${1:-}" == "--windows" ]]; then
  # dpkg-dev unpacks the source packages scripts/windows-deps.sh builds.
  packages+=(
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    googletest dpkg-dev wine wine64 xvfb
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
