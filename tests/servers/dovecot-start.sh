#!/bin/sh
# dovecot-start.sh DIR BASE CERT KEY [EXTRA_CONF]
# A private Dovecot daemon on 127.0.0.1 (see dovecot-conf.sh), stopped by killing DIR/run/master.pid.
# Exits 0 once IMAPS answers, 2 when a port is taken, 1 otherwise.
set -eu
"$(dirname "$0")/dovecot-conf.sh" "$@"
D=$(realpath -m "$1"); B=$2
dovecot -c "$D/dovecot.conf" 2>"$D/start.err" || {
  if grep -qi 'address already in use' "$D/start.err" "$D/dovecot.log" 2>/dev/null; then exit 2; fi
  cat "$D/start.err" >&2; exit 1; }
i=0
until printf 'a LOGOUT\r\n' | timeout 1 openssl s_client -quiet -connect 127.0.0.1:$((B+993)) 2>/dev/null | grep -q '^\* OK'; do
  i=$((i+1))
  if grep -qi 'address already in use' "$D/dovecot.log" 2>/dev/null; then
    kill "$(cat "$D/run/master.pid" 2>/dev/null)" 2>/dev/null || true; exit 2
  fi
  [ $i -lt 200 ] || { echo "dovecot did not come up" >&2; tail "$D/dovecot.log" >&2; exit 1; }
  sleep 0.05
done
echo "dovecot up: pid $(cat "$D/run/master.pid")"
