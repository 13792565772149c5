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
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
# CTest counts a program whose tests GoogleTest skipped as passed: say how
# many were skipped and why (as root, the tests of permission bits that do
# not bind root), from the output CTest keeps of every program.
ctest_log=$build/Testing/Temporary/LastTest.log
if [[ -f $ctest_log ]]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { program = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", program) }
    /: Skipped$/ { getline reason }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      name = $0; sub(/^\[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name)
      lines[++count] = "    " program ": " name ": " reason; reason = "" }
    /^\[==========\] [0-9]+ tests? from .* ran\./ { ran += $2 }
    END {
      printf "linux: %d of %d GoogleTest tests skipped%s\n", count, ran, (count ? ":" : "")
      for (i = 1; i <= count; i++) print lines[i] }' "$ctest_log"
fi
((status == 0)) || exit "$status"
if ((windows)); then
  QVK_JOBS=${QVK_JOBS:-$jobs} bash scripts/windows-test.sh
fi
