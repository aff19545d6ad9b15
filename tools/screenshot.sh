#!/bin/sh
# screenshot.sh [OUT.png] [SECONDS] [-- ARGS...]
# Runs the built velun_mail under Xvfb with a temporary APPDATA, HOME and XDG folders, waits,
# saves a PNG of the whole screen and stops the program it started.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
OUT=$(realpath -m "${1:-shot.png}")
WAIT=${2:-4}
[ $# -gt 2 ] && [ "$3" = "--" ] && shift 3 || set --
BIN=${VELUN_BIN:-$TOP/build/bin/velun_mail}
[ -x "$BIN" ] || { echo "no program at $BIN (build first, or set VELUN_BIN)" >&2; exit 1; }
T=$(mktemp -d "${TMPDIR:-/tmp}/velun-shot.XXXXXX")
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/home" "$T/appdata" "$T/data" "$T/config" "$T/cache" "$T/run"
chmod 700 "$T/run"
# Only this script turns the web engine's sandbox off (it cannot run as root otherwise).
env HOME="$T/home" APPDATA="$T/appdata" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" \
    XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run" QTWEBENGINE_DISABLE_SANDBOX=1 \
    QT_QPA_PLATFORM=xcb BIN="$BIN" OUT="$OUT" WAIT="$WAIT" \
  xvfb-run -a -s "-screen 0 1920x1080x24" sh -c '
    "$BIN" "$@" & pid=$!
    sleep "$WAIT"
    xwd -root -silent | convert xwd:- "$OUT"
    # The top-level windows with their titles and geometry, for the record.
    xwininfo -root -children 2>/dev/null | grep "\"" || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true' sh "$@"
echo "saved $OUT"
echo "files written to APPDATA: $(find "$T/appdata" -type f | wc -l)"
