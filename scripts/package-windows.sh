#!/usr/bin/env bash
# Lays out the Windows program as a folder ready to zip:
#   quiverkit-builder/quiverkit-builder.exe   statically linked
#   quiverkit-builder/web/                    the page
#   quiverkit-builder/data/README.txt         which vanilla files go there
#
#   scripts/package-windows.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR is a cross build (default build-windows), configured with the
# MinGW toolchain file and built first when it holds no program yet; the
# folder is made in OUT_DIR (default dist). Fails when the program needs a
# DLL that Windows does not ship.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-windows}
out=${2:-dist}
exe="$build/desktop/quiverkit-builder.exe"

if [[ ! -f "$exe" ]]; then
  toolchain=cmake/mingw-w64.cmake
  [[ -f "$toolchain" ]] || { echo "No $exe and no $toolchain to build it with." >&2; exit 1; }
  bash scripts/install-deps.sh --windows
  prefix=$(bash scripts/windows-deps.sh)
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain" -DQVK_MINGW_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DQVK_BENCHMARKS=OFF
  cmake --build "$build" -j "$(nproc)" --target quiverkit-builder
fi

# Only DLLs that every supported Windows has; anything else (libstdc++,
# libwinpthread, an ICU or zlib DLL) would be missing on the user's machine.
allowed="advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
ole32.dll oleaut32.dll rpcrt4.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll ws2_32.dll
ucrtbase.dll"
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
while read -r dll; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  [[ "$lower" == api-ms-win-* ]] && continue
  grep -qw -- "$lower" <<<"$allowed" || { echo "$exe needs $dll, which Windows does not ship." >&2; exit 1; }
done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')

folder="$out/quiverkit-builder"
rm -rf "$folder"
mkdir -p "$folder/data"
cp "$exe" "$folder/quiverkit-builder.exe"
cp -r web "$folder/web"
# For Windows readers: CR LF line ends.
printf '%s\r\n' \
  "Put the game's own vanilla weapon files here before the first build:" \
  "" \
  "  weapons.meta" \
  "  weaponcomponents.meta" \
  "  weaponarchetypes.meta" \
  "  weaponanimations.meta   (optional)" \
  "" \
  "From them Quiverkit Builder makes its template library once, in the" \
  "templates folder it creates here." >"$folder/data/README.txt"
echo "Packaged: $folder"
