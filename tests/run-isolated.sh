#!/bin/sh
# run-isolated.sh [--keyring] [--xvfb] TEST [ARGS...]
# Runs one test binary with its own APPDATA, HOME and XDG folders, all removed
# afterwards; with --keyring inside a private D-Bus session whose unlocked
# gnome-keyring provides the Secret Service; with --xvfb on a private X server
# (xcb), for tests that read back what reaches the screen. Whatever still runs
# from the test's folder when it ends (a server of a killed test) is ended with it.
set -eu
keyring=0
xvfb=0
while :; do
  case "${1:-}" in
    --keyring) keyring=1; shift ;;
    --xvfb) xvfb=1; shift ;;
    *) break ;;
  esac
done
T=$(mktemp -d "${TMPDIR:-/tmp}/velun-test.XXXXXX")
chmod 755 "$T"

# The processes that carry the test's folder in their environment, or have their working folder
# or an open file in it. Dovecot rewrites its environment, but works from its folder under $T.
leftovers() {
  { grep -lszxF "VELUN_TEST_TMP=$T" /proc/[0-9]*/environ
    find /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 \( -lname "$T" -o -lname "$T/*" \) 2>/dev/null
  } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -u | grep -vx "$$" || true
}

cleanup() {
  trap - EXIT INT TERM HUP
  unset VELUN_TEST_TMP  # so that the commands below do not match themselves
  left=$(leftovers)
  if [ -n "$left" ]; then
    kill $left 2>/dev/null || true
    i=0
    while [ $i -lt 40 ] && left=$(leftovers) && [ -n "$left" ]; do i=$((i+1)); sleep 0.05; done
    [ -z "$left" ] || kill -9 $left 2>/dev/null || true
  fi
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

export HOME="$T/home" APPDATA="$T/appdata" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" \
       XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run" VELUN_TEST_TMP="$T"
mkdir -p "$HOME" "$APPDATA" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY 2>/dev/null || true
if [ $xvfb = 1 ]; then
  # The server picks a free display itself (-displayfd), so parallel runs never collide.
  Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$T/display" >"$T/xvfb.log" 2>&1 &
  i=0
  until grep -qx '[0-9][0-9]*' "$T/display" 2>/dev/null; do
    i=$((i+1)); [ $i -lt 500 ] || { echo "Xvfb did not start" >&2; cat "$T/xvfb.log" >&2; exit 1; }; sleep 0.02
  done
  export DISPLAY=":$(cat "$T/display")" QT_QPA_PLATFORM=xcb
fi
# The test runs in the background so that a signal to this script ends it at once: the shell
# runs its traps only between commands, and `wait` is one it can leave. A background command's
# stdin would be /dev/null: it gets ours through fd 3.
exec 3<&0
if [ $keyring = 1 ]; then
  dbus-run-session -- sh -c '
    printf %s "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # the daemon forks: wait until it owns its bus name, else it may outlive the bus
    i=0
    until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
      i=$((i+1)); [ $i -lt 250 ] || { echo "gnome-keyring did not start" >&2; exit 1; }; sleep 0.02
    done
    "$@"' sh "$@" <&3 3<&- &
else
  "$@" <&3 3<&- &
fi
rc=0
wait $! || rc=$?
exit $rc
