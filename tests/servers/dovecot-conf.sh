#!/bin/sh
# dovecot-conf.sh DIR BASE CERT KEY [EXTRA_CONF]
# Writes DIR/dovecot.conf and the users of a private Dovecot on 127.0.0.1, all state under DIR:
#   BASE+143 IMAP (STARTTLS)  BASE+993 IMAPS  BASE+110 POP3 (STLS)  BASE+995 POP3S
# Users test@example.org and other@example.org, password "secret".
# MAILBOXES (environment) lists the auto-created mailboxes as name:special-use
# pairs; an empty special-use gives a mailbox without one.
# EXTRA_CONF is included at the end (capabilities, rawlog, ...).
# The tests run `dovecot -F -c DIR/dovecot.conf` as their own child; dovecot-start.sh runs it as a daemon.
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
