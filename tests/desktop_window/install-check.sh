#!/usr/bin/env bash
# scripts/install into a fresh home: the desktop entry starts an installed
# executable that finds its bundle, the icon is where the entry names it,
# and a second install replaces the first.
#   install-check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
export QS_KEYCHAIN_BACKEND=file QS_SYSTEMCTL=true
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
fail() { echo "install-check: $*" >&2; exit 1; }

"$src/scripts/install" --build-dir "$build" --no-build >/dev/null
"$src/scripts/install" --build-dir "$build" --no-build >/dev/null  # again: replaces

entry=$XDG_DATA_HOME/applications/quayside.desktop
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Type=Application' "$entry" || fail "entry without Type"
grep -qx 'Icon=quayside' "$entry" || fail "entry without the icon name"
exe=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$exe" ] || fail "Exec=$exe is not an executable"
[ -f "$XDG_DATA_HOME/icons/hicolor/256x256/apps/quayside.png" ] || fail "no 256x256 icon"
[ -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/quayside.svg" ] || fail "no scalable icon"
[ -x "$(dirname "$exe")/SoapRelay" ] || fail "no SoapRelay next to Quayside"
[ "$(ls "$XDG_DATA_HOME/quayside")" = app ] || fail "leftovers of the first install: $(ls "$XDG_DATA_HOME/quayside")"
# The installed command line runs from its link and finds its own bundle.
out=$("$HOME/.local/bin/quayside" about) || fail "quayside about failed"
echo "$out" | grep -q '^Quayside ' || fail "unexpected about text: $out"
# Without a display and without a command it is the command line's usage.
set +e
"$exe" >/dev/null 2>"$home/usage"
status=$?
set -e
[ "$status" = 2 ] || fail "Quayside without a command or display exited $status"
grep -q '^usage: quayside' "$home/usage" || fail "no usage text"
echo "install-check: ok"
