#!/bin/sh
# demo.sh [--shots DIR]
# A development aid (not run by CI): loopback Dovecot and SMTP sink with a few hundred sample
# messages, and build/bin/velun_mail with a temporary APPDATA holding an account for them, its
# password kept in a private keyring session. With --shots DIR it runs the program under Xvfb
# four times (dark and light, French and English) and saves DIR/<dark|light>-<fr|en>.png;
# DEMO_CLICK="X Y [X Y ...]" clicks there first, 2 s apart (the first row opens the newest message, an HTML one),
# DEMO_LANGS="fr" limits the languages.
# The account talks IMAPS and SMTPS (implicit TLS with login) to the servers, whose certificate
# comes from a test CA. The program trusts the system's CAs only: in a mount namespace of its own,
# the demo shows it a copy of /etc/ssl/certs that also holds the test CA; nothing outside changes.
# What the SMTP sink receives stays in the folder printed at the start (DEMO_SENT chooses it).
# Run as root after a build; everything else it starts is stopped and removed at the end.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
SHOTS=""
if [ "${1:-}" = "--shots" ]; then SHOTS=$(realpath -m "${2:?--shots needs a folder}"); mkdir -p "$SHOTS"; fi
BIN=${VELUN_BIN:-$TOP/build/bin/velun_mail}
[ -x "$BIN" ] || { echo "no program at $BIN (build first)" >&2; exit 1; }
B=${DEMO_BASE:-$((22000 + $$ % 2000 * 10))}
T=$(mktemp -d /tmp/velun-demo.XXXXXX)
chmod 755 "$T"
cleanup() {
  [ -f "$T/srv/run/master.pid" ] && kill "$(cat "$T/srv/run/master.pid")" 2>/dev/null || true
  [ -f "$T/smtp.pid" ] && kill "$(cat "$T/smtp.pid")" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT INT TERM

"$TOP/tests/servers/make-ca.sh" "$T/ca"
mkdir -p "$T/certs"
cp -a /etc/ssl/certs/. "$T/certs/"
cp "$T/ca/ca.pem" "$T/certs/velun-demo-ca.pem"
openssl rehash "$T/certs" 2>/dev/null  # it warns about the bundle file, which it skips
"$TOP/tests/servers/dovecot-start.sh" "$T/srv" "$B" "$T/ca/cert.pem" "$T/ca/key.pem" >/dev/null
MAILDIR="$T/srv/mail/test@example.org/Maildir"
/usr/bin/python3 "$TOP/tools/demo_mail.py" "$MAILDIR" "${DEMO_COUNT:-320}"
chown -R 65534:65534 "$T/srv/mail"
SENT=${DEMO_SENT:-}
if [ -z "$SENT" ]; then
  if [ -z "$SHOTS" ]; then SENT=$(mktemp -d /tmp/velun-demo-sent.XXXXXX); else SENT=$T/sent; fi
fi
/usr/bin/python3 "$TOP/tests/servers/smtp_sink.py" "$SENT" "$T/ca/cert.pem" "$T/ca/key.pem" "$B" >"$T/smtp.log" 2>&1 &
echo $! > "$T/smtp.pid"
i=0; until grep -q "sink up" "$T/smtp.log" 2>/dev/null; do i=$((i+1)); [ $i -lt 200 ] || { cat "$T/smtp.log" >&2; exit 1; }; sleep 0.05; done

# The password goes in encoded; the program protects it in the keyring at start.
write_appdata() {  # write_appdata DIR LANG DARK
  mkdir -p "$1/VELUN MAIL"
  chmod 700 "$1" "$1/VELUN MAIL"
  cat > "$1/VELUN MAIL/accounts.json" <<JSON
[{"id":"demo1","email":"test@example.org","name":"Demo","label":"Démo","protocol":"imap",
  "incoming":{"host":"127.0.0.1","port":$((B+993)),"security":"ssl"},
  "outgoing":{"host":"127.0.0.1","port":$((B+465)),"security":"ssl"},
  "login":"test@example.org","secret":"b64:$(printf secret | base64)","color":4278238438,"avatar":null,
  "signature":"","signatureDelta":"","signatureHtml":true,"signatureOnReply":true}]
JSON
  printf '{"lang":"%s","dark":%s}' "$2" "$3" > "$1/VELUN MAIL/settings.json"
  chmod 600 "$1/VELUN MAIL/"*.json
}

# run_program DIR [SHOT.png]: the program in its own HOME/APPDATA, keyring session and view of
# the CA folder.
run_program() {
  A=$1; SHOT=${2:-}
  mkdir -p "$A/home" "$A/data" "$A/config" "$A/cache" "$A/run"; chmod 700 "$A/run"
  unshare --mount --propagation private sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$T/certs" \
  env HOME="$A/home" APPDATA="$A/appdata" XDG_DATA_HOME="$A/data" XDG_CONFIG_HOME="$A/config" \
      XDG_CACHE_HOME="$A/cache" XDG_RUNTIME_DIR="$A/run" BIN="$BIN" SHOT="$SHOT" CLICK="${DEMO_CLICK:-}" TOOLS="$TOP/tools" \
    dbus-run-session -- sh -c '
      printf %s demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      i=0
      until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
        i=$((i+1)); [ $i -lt 250 ] || { echo "gnome-keyring did not start" >&2; exit 1; }; sleep 0.02
      done
      if [ -z "$SHOT" ]; then exec "$BIN"; fi
      # Only this script turns the web engine sandbox off (it cannot run as root otherwise).
      # The web view is composed with the window as on a desktop, so the shots show what a user sees.
      QTWEBENGINE_DISABLE_SANDBOX=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" sh -c "
        \"\$BIN\" & pid=\$!
        sleep ${DEMO_WAIT:-8}
        if [ -n \"\$CLICK\" ]; then /usr/bin/python3 \"\$TOOLS/x_click.py\" \$CLICK; sleep ${DEMO_CLICK_WAIT:-4}; fi
        xwd -root -silent | convert xwd:- \"\$SHOT\"
        kill \$pid 2>/dev/null; wait \$pid 2>/dev/null || true"'
}

if [ -z "$SHOTS" ]; then
  write_appdata "$T/run1/appdata" fr true
  echo "IMAPS 127.0.0.1:$((B+993)), SMTPS 127.0.0.1:$((B+465)); the mail sent reaches the sink in $SENT" \
       "(NNNNNN.eml as received, NNNNNN.json its envelope). Close the window to stop."
  run_program "$T/run1" || true
  echo "$(find "$SENT" -name '*.eml' | wc -l) message(s) reached the sink; they stay in $SENT"
  exit 0
fi
for dark in true false; do
  for lang in ${DEMO_LANGS:-fr en}; do
    name=$([ $dark = true ] && echo dark || echo light)-$lang
    write_appdata "$T/$name/appdata" $lang $dark
    run_program "$T/$name" "$SHOTS/$name.png"
    echo "saved $SHOTS/$name.png"
  done
done
