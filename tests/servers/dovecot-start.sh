#!/bin/sh
# dovecot-start.sh DIR BASE CERT KEY [EXTRA_CONF]
# A private Dovecot on 127.0.0.1, all state under DIR:
#   BASE+143 IMAP (STARTTLS)  BASE+993 IMAPS  BASE+110 POP3 (STLS)  BASE+995 POP3S
# Users test@example.org and other@example.org, password "secret".
# MAILBOXES (environment) lists the auto-created mailboxes as name:special-use
# pairs; an empty special-use gives a mailbox without one.
# EXTRA_CONF is included at the end (capabilities, rawlog, ...).
# Exits 0 once IMAPS answers, 2 when a port is taken, 1 otherwise.
set -eu
D=$(realpath -m "$1"); B=$2; CERT=$3; KEY=$4; EXTRA=${5:-}
MAILBOXES=${MAILBOXES:-"Drafts:Drafts Sent:Sent Trash:Trash Junk:Junk Archive:Archive"}
mkdir -p "$D/run" "$D/state" "$D/mail"
chmod 755 "$D"
cp "$CERT" "$D/cert.pem"; cp "$KEY" "$D/key.pem"
: > "$D/users"
for u in test@example.org other@example.org; do
  mkdir -p "$D/mail/$u"
  printf '%s\n' "$u:{PLAIN}secret:65534:65534::$D/mail/$u::" >> "$D/users"
done
chown -R 65534:65534 "$D/mail"
BOXES=""
for pair in $MAILBOXES; do
  name=${pair%%:*}; use=${pair#*:}
  if [ -n "$use" ]; then
    BOXES="$BOXES
  mailbox \"$name\" {
    special_use = \\$use
    auto = subscribe
  }"
  else
    BOXES="$BOXES
  mailbox \"$name\" {
    auto = subscribe
  }"
  fi
done
cat > "$D/dovecot.conf" <<CONF
instance_name = velun-test-$B
base_dir = $D/run
state_dir = $D/state
log_path = $D/dovecot.log
protocols = imap pop3
listen = 127.0.0.1
ssl_cert = <$D/cert.pem
ssl_key = <$D/key.pem
ssl_dh = </usr/share/dovecot/dh.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $D/users
}
mail_location = maildir:~/Maildir
mail_fsync = never
namespace inbox {
  inbox = yes
  separator = /
$BOXES
}
protocol imap {
  mail_max_userip_connections = 50
}
protocol pop3 {
  mail_max_userip_connections = 50
}
service imap-login {
  inet_listener imap {
    port = $((B+143))
  }
  inet_listener imaps {
    port = $((B+993))
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    port = $((B+110))
  }
  inet_listener pop3s {
    port = $((B+995))
    ssl = yes
  }
}
CONF
if [ -n "$EXTRA" ]; then printf '!include %s\n' "$EXTRA" >> "$D/dovecot.conf"; fi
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
