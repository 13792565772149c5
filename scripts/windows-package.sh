#!/usr/bin/env bash
# Builds the Windows program into a folder ready to zip:
#   dist/quiverkit-builder-windows/quiverkit-builder.exe   statically linked
#   dist/quiverkit-builder-windows/web/                    the page
#   dist/quiverkit-builder-windows/data/                   for the vanilla metas
# and checks that the program needs no DLL beyond Windows' own.
#   scripts/windows-package.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-dist/quiverkit-builder-windows}
build=build-windows-release
jobs=${QVK_JOBS:-4}

bash scripts/install-deps.sh --windows
prefix=$(bash scripts/windows-deps.sh)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQVK_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DQVK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quiverkit-builder
exe=$build/desktop/quiverkit-builder.exe

# Windows' own DLLs only: the system libraries every Windows has.
allowed='^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|uuid|ws2_32|bcrypt|comctl32|comdlg32|msvcrt|ucrtbase|crypt32|rpcrt4|secur32|version|winmm|imm32|dwmapi|uxtheme|api-ms-win-[a-z0-9-]+)\.dll$'
bad=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
  grep -Ev "$allowed" || true)
if [[ -n $bad ]]; then
  echo "quiverkit-builder.exe needs DLLs that Windows does not ship: $bad" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/data"
cp "$exe" "$out/"
x86_64-w64-mingw32-strip "$out/quiverkit-builder.exe"
cp -r web "$out/web"
echo "$out: ready to zip ($(du -sh "$out" | cut -f1))"
