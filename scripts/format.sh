#!/usr/bin/env bash
# Formats the C++ sources with the style in .clang-format, or only checks.
#   scripts/format.sh          rewrites every file that differs
#   scripts/format.sh --check  lists the files that differ and fails
# The formatter is Debian 12's clang-format (version 14); another version
# formats some constructs differently, so the check insists on it.
set -euo pipefail
cd "$(dirname "$0")/.."
want=14
formatter=$(command -v "clang-format-$want" || command -v clang-format || true)
[[ -n $formatter ]] || { echo "format: clang-format is not installed (scripts/install-deps.sh)" >&2; exit 1; }
version=$("$formatter" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
[[ $version == "$want" ]] || { echo "format: $formatter is version $version, not $want" >&2; exit 1; }

mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' | grep -v '/node_modules/')
if [[ ${1:-} == --check ]]; then
  differ=()
  for f in "${sources[@]}"; do
    "$formatter" --style=file "$f" | cmp -s - "$f" || differ+=("$f")
  done
  if ((${#differ[@]})); then
    echo "format: these files differ from .clang-format (run scripts/format.sh):" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
  fi
  echo "format: ${#sources[@]} files as .clang-format has them"
else
  "$formatter" --style=file -i "${sources[@]}"
fi
