#!/bin/sh
# run-isolated.sh [--keyring] TEST [ARGS...]
# Runs one test binary with its own APPDATA, HOME and XDG folders, all removed
# afterwards; with --keyring inside a private D-Bus session whose unlocked
# gnome-keyring provides the Secret Service.
set -eu
keyring=0
if [ "${1:-}" = "--keyring" ]; then keyring=1; shift; fi
T=$(mktemp -d "${TMPDIR:-/tmp}/velun-test.XXXXXX")
chmod 755 "$T"
export HOME="$T/home" APPDATA="$T/appdata" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" \
       XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run" VELUN_TEST_TMP="$T"
mkdir -p "$HOME" "$APPDATA" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY 2>/dev/null || true
if [ $keyring = 1 ]; then
  rc=0
  dbus-run-session -- sh -c '
    printf %s "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # the daemon forks: wait until it owns its bus name, else it may outlive the bus
    i=0
    until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
      i=$((i+1)); [ $i -lt 250 ] || { echo "gnome-keyring did not start" >&2; exit 1; }; sleep 0.02
    done
    "$@"' sh "$@" || rc=$?
else
  rc=0
  "$@" || rc=$?
fi
rm -rf "$T"
exit $rc
