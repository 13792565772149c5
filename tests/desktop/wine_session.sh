# What every test of the program under wine sets up first, sourced by the
# win32_*_wine.sh scripts once they have defined fail, work and xvfb_pid:
# wait_for, a display, the wine prefix, and the stand-in Edge installed
# where Edge lives (edge_dir names its folder).

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

if [[ -z "${DISPLAY:-}" ]]; then
  n=$((100 + RANDOM % 400))
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  wait_for 20 test -e "/tmp/.X11-unix/X$n" || fail "Xvfb did not start"
  export DISPLAY=":$n"
fi

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  # A first wineboot on a loaded machine may answer non-zero though the
  # prefix stands; under set -e that ended the test without a word. What
  # counts is the prefix it leaves.
  status=0
  wineboot --init >"$work/wineboot.log" 2>&1 || status=$?
  wineserver -w || true
  [[ -f "$WINEPREFIX/system.reg" ]] ||
    fail "wineboot --init made no prefix (exit $status): $(tail -5 "$work/wineboot.log")"
fi

edge_dir="$WINEPREFIX/drive_c/Program Files (x86)/Microsoft/Edge/Application"
mkdir -p "$edge_dir"
cp "$fake_edge" "$edge_dir/msedge.exe"
rm -f "$edge_dir/edge-args.txt" "$edge_dir/quit" "$edge_dir/cancel-dialog" "$edge_dir/exit-at-once"
