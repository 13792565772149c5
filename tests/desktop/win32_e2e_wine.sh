#!/usr/bin/env bash
# The packaged program under wine as a Windows player uses it: its page in
# headless Chromium (win32_e2e.test.mjs), LOCALAPPDATA in a profile whose
# name has non-ASCII letters, a shared-pack install into a game folder whose
# update.rpf is an archive, then a standalone install into a game folder
# whose path runs past 260 characters. Afterwards the game folders are read
# back: the list inside update.rpf and each installed archive.
#   win32_e2e_wine.sh PROGRAM.exe FAKE_EDGE.exe FIXTURE.exe WEB_FOLDER PREFIX_FOLDER NODE_FOLDER
# NODE_FOLDER holds win32_e2e.test.mjs with playwright-core in its
# node_modules; PREFIX_FOLDER a wine prefix of this test's own.
set -euo pipefail

program=$1 fake_edge=$2 fixture=$3 web=$4
export WINEPREFIX=$5
node_dir=$6
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
xvfb_pid=""
host_pid=""
cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/host.log" ]] && tail -20 "$work/host.log" >&2
  exit 1
}

source "$(dirname "$0")/wine_session.sh"

# A unix path as wine names it.
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# The profile: C:\users\Иван Петров\AppData\Local, as on a Windows whose
# account name is Cyrillic; the staging folder lies below it.
profile_name="Иван Петров"
local_app_data="C:\\users\\$profile_name\\AppData\\Local"
profile="$WINEPREFIX/drive_c/users/$profile_name"
rm -rf "$profile"
mkdir -p "$profile/AppData/Local"

app="$work/app"
mkdir -p "$app"
cp "$program" "$app/quiverkit-builder.exe"
cp -r "$web" "$app/web"
input="$work/Replace Zoë"
game_short="$work/Spiele/Grand Theft Auto V"
part=$(printf 'g%.0s' {1..60})
game_long="$work/$part/$part/$part/$part/Grand Theft Auto V"
((${#game_long} > 260)) || fail "the long game folder is only ${#game_long} characters"
wine "$fixture" make "$(win "$app/data")" "$(win "$input")" "$(win "$game_short")" \
  "$(win "$game_long")" || fail "the fixture"

wine "$fixture" launch "$local_app_data" "$(win "$app/quiverkit-builder.exe")" >"$work/host.log" 2>&1 &
host_pid=$!

wait_for 90 test -f "$edge_dir/edge-args.txt" || fail "Edge was not started"
args=$(cat "$edge_dir/edge-args.txt")
url=$(grep -o -- '--app=[^ "]*' <<<"$args" | head -1 | cut -d= -f2-)
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/\?code=[0-9a-f]{32}$ ]] || fail "start URL: $args"

QVK_URL=$url QVK_INPUT=$(win "$input") QVK_GAME_SHORT=$(win "$game_short") \
  QVK_GAME_LONG=$(win "$game_long") node --test "$node_dir/win32_e2e.test.mjs" ||
  fail "the installs through the page"

# The page has gone with the browser; Edge ends, then the program.
touch "$edge_dir/quit"
end=$((SECONDS + 60))
while kill -0 "$host_pid" 2>/dev/null; do
  ((SECONDS < end)) || fail "the program did not end after its window closed"
  sleep 0.2
done
status=0
wait "$host_pid" || status=$?
host_pid=""
[[ "$status" == 0 ]] || fail "exit code $status"

# The staged pack lies in the profile with the non-ASCII name.
[[ -f "$profile/AppData/Local/QuiverkitBuilder/staging/Quiverkit/dlc.rpf" ]] ||
  fail "no staged shared pack under $profile"
wine "$fixture" check "$(win "$game_short")" Quiverkit || fail "the shared pack in the game"
# The standalone pack's folder is named after the weapon ("Long Road").
mapfile -t packs < <(ls "$game_long/mods/update/x64/dlcpacks")
[[ ${#packs[@]} == 1 && ${packs[0]} == *long*road* ]] || fail "packs in the long game folder: ${packs[*]}"
wine "$fixture" check "$(win "$game_long")" "${packs[0]}" || fail "the standalone pack in the long game folder"
echo "PASS: two player installs through the page under wine"
