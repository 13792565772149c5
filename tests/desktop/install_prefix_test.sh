#!/usr/bin/env bash
# `cmake --install` under a prefix given only at install time (a user's own
# ~/.local, say), then with DESTDIR: the launcher must start the program
# where it was put, never where the configuration's prefix would have put it.
#   install_prefix_test.sh BUILD_DIR LIBDIR DATADIR
set -euo pipefail
build=$1 libdir=$2 datadir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qvk-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
launcher_name="Quiverkit.Quiverkit Builder.desktop"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The Exec line of the launcher at $1 must name the program $2.
check_launcher() {
  local launcher=$1 program=$2
  [[ -f "$launcher" ]] || fail "no launcher at $launcher"
  local exec_line
  exec_line=$(grep '^Exec=' "$launcher")
  [[ "$exec_line" == "Exec=\"$program\"" ]] || fail "launcher says '$exec_line', want Exec=\"$program\""
}

# A prefix with a blank in it, as a home folder may have.
prefix="$work/home of user/.local"
cmake --install "$build" --prefix "$prefix" >/dev/null
program="$prefix/$libdir/quiverkit-builder/quiverkit-builder"
[[ -x "$program" ]] || fail "no program at $program"
[[ -d "$prefix/$libdir/quiverkit-builder/web" ]] || fail "no web folder beside the program"
[[ -d "$prefix/$libdir/quiverkit-builder/data" ]] || fail "no data folder beside the program"
check_launcher "$prefix/$datadir/applications/$launcher_name" "$program"

# DESTDIR stages the tree for a package: the launcher names the final place.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quiverkit >/dev/null
staged="$work/stage/opt/quiverkit"
[[ -x "$staged/$libdir/quiverkit-builder/quiverkit-builder" ]] || fail "nothing staged under DESTDIR"
check_launcher "$staged/$datadir/applications/$launcher_name" \
  "/opt/quiverkit/$libdir/quiverkit-builder/quiverkit-builder"
echo "launcher follows the install prefix"
