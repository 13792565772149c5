#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

program=build/desktop/quiverkit-builder
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Build finished: $program. No display to open its window on (DISPLAY and WAYLAND_DISPLAY are unset)."
  exit 1
fi
echo "Starting $program (put the vanilla weapon metas in $(dirname "$program")/data)."
exec "$program"
