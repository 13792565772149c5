#!/usr/bin/env bash
# The Windows program under wine, end to end: it starts, opens "Edge" (a
# stand-in program where Edge is installed) in app mode on its start URL
# with a profile of its own, spends the start URL's code on its first load
# (the token as a session cookie, a redirect to the bare address), serves
# the page to curl, serves the bridge with the token in its cookie or
# header and refuses it without (also with a wrong cookie, from another
# Host or Origin, or from a page of another port), refuses a spent code,
# forbids framing in every answer, follows no link out
# of its web folder, answers a cancelled folder dialog with {"ok": false},
# and ends with exit code 0 once Edge's process has ended and the page has
# gone. Then again with an Edge that ends at once, having handed its window
# to an Edge already running on the profile: the program serves its page
# until the page goes.
#   win32_host_wine.sh PROGRAM.exe FAKE_EDGE.exe WEB_FOLDER PREFIX_FOLDER
# PREFIX_FOLDER holds a wine prefix of this test's own, made on first use.
set -euo pipefail

program=$1 fake_edge=$2 web=$3
export WINEPREFIX=$4
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
xvfb_pid=""
host_pid=""
events_pid=""
cleanup() {
  [[ -n "$events_pid" ]] && kill "$events_pid" 2>/dev/null || true
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The page closes its event stream; the program must end with exit code 0
# soon after. $1 names the run.
page_goes() {
  kill "$events_pid"
  events_pid=""
  local end=$((SECONDS + 30)) status=0
  while kill -0 "$host_pid" 2>/dev/null; do
    ((SECONDS < end)) || fail "$1: the program did not end after its page went"
    sleep 0.2
  done
  wait "$host_pid" || status=$?
  host_pid=""
  [[ "$status" == 0 ]] || fail "$1: exit code $status: $(cat "$work/host.log")"
}

source "$(dirname "$0")/wine_session.sh"

mkdir -p "$work/app"
cp "$program" "$work/app/quiverkit-builder.exe"
cp -r "$web" "$work/app/web"
# Links made on the unix side, which wine shows as links: two out of the
# web folder, one within it.
mkdir -p "$work/outside"
echo secret >"$work/outside/secret.txt"
ln -s "$work/outside/secret.txt" "$work/app/web/leak.txt"
ln -s "$work/outside" "$work/app/web/outdir"
ln -s app.js "$work/app/web/alias.js"

wine "$work/app/quiverkit-builder.exe" >"$work/host.log" 2>&1 &
host_pid=$!

wait_for 90 test -f "$edge_dir/edge-args.txt" || fail "Edge was not started"
args=$(cat "$edge_dir/edge-args.txt")
url=$(grep -o -- '--app=[^ "]*' <<<"$args" | head -1 | cut -d= -f2-)
[[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/\?code=[0-9a-f]{32}$ ]] || fail "start URL: $args"
port=${BASH_REMATCH[1]}
base="http://127.0.0.1:$port"
grep -q -- '--user-data-dir=[^ ]*QuiverkitBuilder\\edge' <<<"$args" || fail "profile: $args"
grep -q -- '--window-size=900,760' <<<"$args" || fail "size: $args"

# The start URL's code is spent on its first load, which sets the token as
# a session cookie and sends the browser on to the bare address; a client
# of its own may show the token in a header instead.
code=$(curl -s -D "$work/page.head" -o /dev/null -w '%{http_code}' "$url")
[[ "$code" == 303 ]] || fail "the first load: $code"
grep -qx 'Location: /' <(tr -d '\r' <"$work/page.head") || fail "no redirect: $(cat "$work/page.head")"
cookie=$(tr -d '\r' <"$work/page.head" |
  sed -n "s/^Set-Cookie: \(qvk_$port=[0-9a-f]\{64\}\); Path=\/; HttpOnly; SameSite=Strict$/\1/p")
[[ -n "$cookie" ]] || fail "no session cookie: $(cat "$work/page.head")"
token=${cookie#*=}
shown="X-Quiverkit-Token: $token"
code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
[[ "$code" == 403 ]] || fail "the start URL a second time: $code"
code=$(curl -s -b "$cookie" -o "$work/page.html" -w '%{http_code}' "$base/")
[[ "$code" == 200 ]] || fail "the page with the cookie: $code"
grep -q '<title>Quiverkit Builder</title>' "$work/page.html" || fail "not the page"
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/app.js")
[[ "$code" == 200 ]] || fail "a page file: $code"

for path in /leak.txt /outdir/secret.txt; do
  code=$(curl -s -H "$shown" -o "$work/leaked" -w '%{http_code}' "$base$path")
  [[ "$code" == 404 ]] || fail "a link out of the web folder, $path: $code $(cat "$work/leaked")"
done
cmp -s <(curl -s "$base/alias.js") "$web/app.js" || fail "a link within the web folder"
for answer in "$base/" "$base/missing.js" "$base/events"; do
  for token_or_not in "$shown" "X-Other: 1"; do
    [[ "$answer" == */events && "$token_or_not" == "$shown" ]] && continue
    head=$(curl -s -D - -o /dev/null -H "$token_or_not" "$answer" | tr -d '\r')
    grep -qx "Content-Security-Policy: frame-ancestors 'none'" <<<"$head" &&
      grep -qx "X-Frame-Options: DENY" <<<"$head" || fail "framing allowed: $answer: $head"
  done
done

for refused in "$base/events" "$base/?code=$(printf '0%.0s' {1..32})" "$base/?token=$token"; do
  code=$(curl -s -o "$work/refused" -w '%{http_code}' "$refused")
  [[ "$code" == 403 && ! -s "$work/refused" ]] || fail "$refused without the token: $code"
done
code=$(curl -s -X POST --data '[]' -o /dev/null -w '%{http_code}' "$base/call/pick_folder")
[[ "$code" == 403 ]] || fail "a call without the token: $code"
code=$(curl -s -b "qvk_$port=$(printf '0%.0s' {1..64})" -X POST --data '[]' -o /dev/null \
  -w '%{http_code}' "$base/call/pick_folder")
[[ "$code" == 403 ]] || fail "a call with a wrong cookie: $code"
code=$(curl -s -b "$cookie" -H "Sec-Fetch-Site: same-site" -X POST --data '[]' -o /dev/null \
  -w '%{http_code}' "$base/call/pick_folder")
[[ "$code" == 403 ]] || fail "a call with our cookie from a page of another port: $code"
code=$(curl -s -H "$shown" -H "Host: localhost:$port" -o /dev/null -w '%{http_code}' "$base/")
[[ "$code" == 403 ]] || fail "another Host: $code"
code=$(curl -s -H "$shown" -H "Origin: http://evil.example" -X POST --data '[]' -o /dev/null \
  -w '%{http_code}' "$base/call/pick_folder")
[[ "$code" == 403 ]] || fail "a foreign Origin: $code"
code=$(curl -s -H "$shown" -H "Sec-Fetch-Site: same-site" -X POST --data '[]' -o /dev/null \
  -w '%{http_code}' "$base/call/pick_folder")
[[ "$code" == 403 ]] || fail "a page of another port: $code"

# The folder dialog opens on the host's UI thread; the stand-in cancels it.
touch "$edge_dir/cancel-dialog"
answer=$(curl -s --max-time 60 -H "$shown" -X POST -H 'Content-Type: application/json' \
  --data '[]' "$base/call/pick_folder")
rm -f "$edge_dir/cancel-dialog"
[[ "$answer" == '{"ok": false}' ]] || fail "cancelled dialog: $answer"

# The page holds its event stream; Edge ends, then the page goes.
curl -s -N -H "$shown" "$base/events" >"$work/events" &
events_pid=$!
wait_for 10 grep -q 'retry:' "$work/events" || fail "no event stream"
touch "$edge_dir/quit"
sleep 1
kill -0 "$host_pid" 2>/dev/null || fail "the program ended while the page was open"
page_goes "first run"

# ---- an Edge that hands its window over and ends at once ----
rm -f "$edge_dir/edge-args.txt" "$edge_dir/quit"
touch "$edge_dir/exit-at-once"
wine "$work/app/quiverkit-builder.exe" >"$work/host.log" 2>&1 &
host_pid=$!
wait_for 90 test -f "$edge_dir/edge-args.txt" || fail "Edge was not started (second run)"
url=$(grep -o -- '--app=[^ "]*' "$edge_dir/edge-args.txt" | head -1 | cut -d= -f2-)
base=${url%%/\?*}
# The page comes from the other Edge a moment later.
sleep 3
kill -0 "$host_pid" 2>/dev/null || fail "the program ended with the Edge that handed its window over"
code=$(curl -s -D "$work/page.head" -o /dev/null -w '%{http_code}' "$url")
[[ "$code" == 303 ]] || fail "the first load of the second run: $code"
token=$(tr -d '\r' <"$work/page.head" | sed -n 's/^Set-Cookie: qvk_[0-9]*=\([0-9a-f]\{64\}\);.*/\1/p')
[[ -n "$token" ]] || fail "no session cookie in the second run: $(cat "$work/page.head")"
shown="X-Quiverkit-Token: $token"
curl -s -N -H "$shown" "$base/events" >"$work/events" &
events_pid=$!
wait_for 10 grep -q 'retry:' "$work/events" || fail "no event stream (second run)"
sleep 20
kill -0 "$host_pid" 2>/dev/null || fail "the program ended while its page was open (second run)"
answer=$(curl -s --max-time 30 -H "$shown" -X POST --data '["x"]' "$base/call/scan_components")
[[ "$answer" == *'"ok": true'* ]] || fail "a call of the second run: $answer"
page_goes "second run"
rm -f "$edge_dir/exit-at-once"
echo "2 passed, 0 failed"
