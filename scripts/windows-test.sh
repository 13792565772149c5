#!/usr/bin/env bash
# The Windows leg: cross-builds the core and every test program with
# MinGW-w64 (warnings as errors) and runs each test program under wine as an
# unprivileged user (wine as root ignores the read-only attribute). Run as
# root, it creates the system user qvk-wine for that; run as anyone else, it
# runs wine as that user.
#   scripts/windows-test.sh [build folder, default build-windows]
# Then the program itself under wine (tests/desktop/win32_host_wine.sh), two
# player installs through its page in headless Chromium
# (tests/desktop/win32_e2e_wine.sh) and the folder users get
# (scripts/package-windows.sh, into BUILD/dist).
# Environment: QVK_JOBS (parallel builds and test programs, default 4),
# QVK_WINEPREFIX (the wine prefix, default ~/.cache/quiverkit-wine of the wine user).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-windows}
jobs=${QVK_JOBS:-4}

bash scripts/install-deps.sh --windows
prefix=$(bash scripts/windows-deps.sh)

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQVK_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DQVK_WERROR=ON \
  -DQVK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# ---- who runs wine, and where ----
if [[ $(id -u) -eq 0 ]]; then
  user=qvk-wine
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --create-home --home-dir /var/lib/$user --shell /usr/sbin/nologin "$user"
  fi
  home=$(getent passwd "$user" | cut -d: -f6)
  as_user_prefix=(setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$home" USER="$user")
else
  user=$(id -un)
  home=$HOME
  as_user_prefix=()
fi
as_user() { "${as_user_prefix[@]}" "$@"; }
# QVK_WINEPREFIX gives a run a prefix of its own, so that two runs at once do
# not share (or end) one wine server.
export WINEPREFIX=${QVK_WINEPREFIX:-$home/.cache/quiverkit-wine} WINEDEBUG=-all WINEARCH=win64
# A locale whose ANSI code page is cp1252, as on most Windows machines: the
# narrow code page then is no UTF-8, so text taken for a path the narrow way
# shows (the tests check that it is so).
export LC_ALL=C.UTF-8 LANG=C.UTF-8
# No Mono or Gecko: nothing here uses them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
as_user mkdir -p "$WINEPREFIX"

# The test programs run from a folder the user owns: the clone may sit
# where the user cannot read (a root-owned home).
run=$(as_user mktemp -d /tmp/qvk-wine-run-XXXXXX)
xvfb_pid=
cleanup() {
  as_user wineserver -k 2>/dev/null || true
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT
mapfile -t programs < <(find "$build/tests" -maxdepth 1 -name '*_test.exe' | sort)
((${#programs[@]})) || { echo "windows: no test programs in $build/tests" >&2; exit 1; }
for p in "${programs[@]}"; do install -m 0755 -o "$user" "$p" "$run/"; done

# A display before the first wine call, for the programs that open a window.
if [[ -z ${DISPLAY:-} ]] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 130); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    # Started without the shell function in between, so that $! is the
    # server itself (setpriv and env exec into it) and the cleanup ends it;
    # the wine scripts find DISPLAY set and start no display of their own.
    "${as_user_prefix[@]}" Xvfb ":$n" -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    export DISPLAY=:$n
    break
  done
fi
as_user wineboot --init >/dev/null 2>&1 || true

# ---- every program, a few at a time ----
run_one() {
  local exe=$1 name
  name=$(basename "$exe" .exe)
  if (cd "$run" && as_user timeout 900 wine "$exe") >"$run/$name.log" 2>&1; then
    echo "$name ok" >"$run/$name.status"
  else
    echo "$name failed ($?)" >"$run/$name.status"
  fi
}
# Only the test jobs are waited for: Xvfb is a job of this shell too.
pids=()
for p in "${programs[@]}"; do
  while (($(jobs -rp | grep -vxc "${xvfb_pid:-none}") >= jobs)); do sleep 0.2; done
  run_one "$run/$(basename "$p")" &
  pids+=($!)
done
wait "${pids[@]}" || true

passed=0 failed=0 skipped=0 broken=()
for p in "${programs[@]}"; do
  name=$(basename "$p" .exe)
  log=$run/$name.log
  n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$log" | tail -1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below.*/\1/p' "$log" | tail -1)
  passed=$((passed + ${n:-0})) failed=$((failed + ${f:-0})) skipped=$((skipped + ${s:-0}))
  if ! grep -q ' ok$' "$run/$name.status" 2>/dev/null; then
    broken+=("$name")
    echo "---- $name (under wine) ----"
    tail -60 "$log"
  elif [[ -n $s ]]; then
    echo "$name: skipped under wine:"
    # Each skip with the reason the test gave (the line after "Skipped");
    # a Windows program's lines end in CR LF.
    awk '{ sub(/\r$/, "") }
      /: Skipped$/ { getline reason; sub(/\r$/, "", reason) }
      /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
        name = $0; sub(/^\[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name)
        print "    " name ": " reason; reason = "" }' "$log"
  fi
done
# A program that died without a gtest summary counts as one failure.
for name in "${broken[@]}"; do
  grep -q '^\[  FAILED  \]' "$run/$name.log" || failed=$((failed + 1))
done
echo "windows: ${#programs[@]} test programs under wine"
echo "windows: $passed passed, $failed failed, $skipped skipped"

# ---- the program itself, end to end, in a wine prefix of its own ----
# (it installs a stand-in Edge there, which the test programs must not see)
# Everything the wine user runs is copied here first, the scripts too.
e2e=$run/e2e
as_user mkdir -p "$e2e"
install -m 0755 -o "$user" "$build/desktop/quiverkit-builder.exe" "$build/tests/win32_fake_edge.exe" \
  "$build/tests/win32_e2e_fixture.exe" "$e2e/"
install -m 0644 -o "$user" tests/desktop/win32_host_wine.sh tests/desktop/win32_e2e_wine.sh \
  tests/desktop/wine_session.sh tests/desktop/win32_e2e.test.mjs "$e2e/"
cp -r web "$e2e/web" && chown -R "$user" "$e2e/web"
cp -r tests/browser/node_modules "$e2e/node_modules" && chown -R "$user" "$e2e/node_modules"
e2e_prefix=$WINEPREFIX-e2e
if (cd "$run" && as_user env WINEPREFIX="$e2e_prefix" \
  bash "$e2e/win32_host_wine.sh" "$e2e/quiverkit-builder.exe" \
  "$e2e/win32_fake_edge.exe" "$e2e/web" "$e2e_prefix") >"$run/e2e.log" 2>&1; then
  echo "windows: the program under wine: passed"
else
  echo "---- the program under wine ----"
  tail -40 "$run/e2e.log"
  broken+=("the program under wine")
fi
if (cd "$run" && as_user env WINEPREFIX="$e2e_prefix" \
  bash "$e2e/win32_e2e_wine.sh" "$e2e/quiverkit-builder.exe" "$e2e/win32_fake_edge.exe" \
  "$e2e/win32_e2e_fixture.exe" "$e2e/web" "$e2e_prefix" "$e2e") >"$run/e2e-page.log" 2>&1; then
  echo "windows: two player installs through the page under wine: passed"
else
  echo "---- two player installs through the page under wine ----"
  tail -40 "$run/e2e-page.log"
  broken+=("the installs through the page under wine")
fi

# ---- the folder users get ----
bash scripts/package-windows.sh "$build" "$build/dist" || broken+=("the package")
((${#broken[@]} == 0))
