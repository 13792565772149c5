#!/usr/bin/env bash
# Installs what the program needs, builds the program alone (no test
# program, no browser-test driver: scripts/test.sh builds and fetches those)
# and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --run

flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A fresh build folder is made for the program alone; one that
# scripts/test.sh set up keeps its tests (only the program is built here).
[[ -f build/CMakeCache.txt ]] || flags+=(-DQVK_TESTS=OFF -DQVK_BENCHMARKS=OFF)
cmake -S . -B build -G Ninja "${flags[@]}"
cmake --build build --target quiverkit-builder -j "$(nproc)"

program=build/desktop/quiverkit-builder
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Build finished: $program. No display to open its window on (DISPLAY and WAYLAND_DISPLAY are unset)."
  exit 1
fi
echo "Starting $program (put the vanilla weapon metas in $(dirname "$program")/data)."
exec "$program"
