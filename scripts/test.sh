#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh               build/ on Linux, then the Windows leg
#                                 (scripts/windows-test.sh, build-windows/)
#   scripts/test.sh --no-windows  build/ on Linux only, for a quick local run
#   scripts/test.sh --sanitize    AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build
# Tests and benchmarks on, also in a build folder that scripts/run.sh made
# for the program alone.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVK_TESTS=ON -DQVK_BENCHMARKS=ON)
windows=1
case "${1:-}" in
  --sanitize)
    build=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DQVK_SANITIZE=ON -DQVK_TESTS=ON -DQVK_BENCHMARKS=OFF)
    windows=0
    ;;
  --no-windows) windows=0 ;;
  "") ;;
  *) echo "unknown option: $1" >&2; exit 2 ;;
esac
[[ -n "${CI:-}" || -n "${QVK_WERROR:-}" ]] && flags+=(-DQVK_WERROR=ON)

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs"
if ((windows)); then
  QVK_JOBS=${QVK_JOBS:-$jobs} bash scripts/windows-test.sh
fi
