#!/bin/sh
# make-ca.sh DIR   one test CA and one certificate for localhost/127.0.0.1 signed by it
set -eu
D=$1
mkdir -p "$D"
if [ -s "$D/ca.pem" ] && [ -s "$D/cert.pem" ] && [ -s "$D/key.pem" ]; then exit 0; fi
T=$(mktemp -d "$D/tmp.XXXXXX")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=VELUN test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$T/key.pem" -out "$T/req.pem" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$T/ext.cnf"
openssl x509 -req -in "$T/req.pem" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 3650 \
  -extfile "$T/ext.cnf" -out "$T/cert.pem" 2>/dev/null
# a second, self-signed certificate for localhost that no test trusts
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$T/untrusted-key.pem" -out "$T/untrusted-cert.pem" 2>/dev/null
chmod 644 "$T"/*.pem
for f in ca.key ca.pem key.pem cert.pem untrusted-key.pem untrusted-cert.pem; do mv "$T/$f" "$D/$f"; done
rm -rf "$T"
