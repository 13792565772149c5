#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/install-deps.sh --run      the program alone (scripts/run.sh)
#   scripts/install-deps.sh            the Linux build with every test
#   scripts/install-deps.sh --windows  and the Windows cross build with wine
set -euo pipefail

mode=${1:-}
case "$mode" in
  ""|--run|--windows) ;;
  *) echo "unknown option: $mode" >&2; exit 2 ;;
esac

# What the program itself is built from.
packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libexpat1-dev libssl-dev libicu-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
)
tests=0
if [[ "$mode" != "--run" ]]; then
  tests=1
  # What the tests, the benchmarks, the window test's virtual display, the
  # format check and the browser test need on top.
  packages+=(libgtest-dev libbenchmark-dev xvfb clang-format chromium)
  # Node may come from elsewhere than Debian (its own npm inside); only a
  # machine without it gets Debian's.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi
if [[ "$mode" == "--windows" ]]; then
  # dpkg-dev unpacks the source packages scripts/windows-deps.sh builds;
  # icu-devtools are the ICU tools its cross build of ICU runs; curl asks
  # the Windows program under wine for its page.
  packages+=(
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    googletest dpkg-dev icu-devtools wine wine64 xvfb curl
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
  # Another package manager at work (an unattended upgrade) holds the lock
  # for a while: wait for it rather than fail at once.
  wait_lock=(-o DPkg::Lock::Timeout=300)
  $SUDO apt-get "${wait_lock[@]}" update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${wait_lock[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# The browser test's driver, pinned by tests/browser/package-lock.json. It
# drives the system's Chromium and downloads no browser of its own. A driver
# left by an earlier pin is replaced: a newer one may refuse this Node.
browser_tests="$(dirname "$0")/../tests/browser"
driver_version() {
  node -p "require(process.argv[1]).$1" "$(realpath "$browser_tests")/$2" 2>/dev/null || true
}
if ((tests)) && [[ "$(driver_version version node_modules/playwright-core/package.json)" != \
  "$(driver_version "packages['node_modules/playwright-core'].version" package-lock.json)" ]]; then
  echo "Installing the browser test's driver"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$browser_tests" --ignore-scripts --no-audit --no-fund
fi
