#!/usr/bin/python3
# smtp_sink.py OUTDIR CERT KEY [BASE]   SMTP peer for the tests, on 127.0.0.1 only.
#   BASE+25   STARTTLS offered, AUTH only after it, mail accepted without AUTH
#   BASE+587  STARTTLS and AUTH required
#   BASE+465  implicit TLS, AUTH required
#   BASE+26   STARTTLS and AUTH required, AUTH LOGIN only (no PLAIN offered)
#   BASE+24   STARTTLS and AUTH required, no SMTPUTF8 offered
# Each accepted message -> OUTDIR/NNNNNN.eml (the DATA bytes, dot-stuffing undone) and then
# NNNNNN.json (port, mail_from, rcpt_tos, mail_options, auth, tls, size), both written whole.
# User test@example.org / secret. Recipients at @reject.invalid get 550.
# Run with /usr/bin/python3 (Debian's aiosmtpd lives in its dist-packages). aiosmtpd logs harmless
# warnings about auth_require_tls=False and the deprecated Session.login_data.
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

OUT, CERT, KEY = sys.argv[1:4]
BASE = int(sys.argv[4]) if len(sys.argv) > 4 else 21000
USERS = {"test@example.org": "secret"}
os.makedirs(OUT, exist_ok=True)
counter = itertools.count(len([f for f in os.listdir(OUT) if f.endswith(".eml")]) + 1)


def write_whole(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and \
        USERS.get(auth_data.login.decode("utf-8", "replace")) == auth_data.password.decode("utf-8", "replace")
    # With handled=False aiosmtpd answers 235 or 535 itself; auth_data None keeps session.auth_data empty.
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


class Sink:
    def __init__(self, port):
        self.port = port

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.endswith("@reject.invalid"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        raw = envelope.original_content
        write_whole(os.path.join(OUT, f"{n:06d}.eml"), raw)
        meta = {
            "port": self.port,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "auth": session.auth_data.login.decode("utf-8", "replace") if session.authenticated else None,
            # session.ssl is not set for implicit TLS; the transport knows.
            "tls": server.transport.get_extra_info("sslcontext") is not None,
            "size": len(raw),
        }
        write_whole(os.path.join(OUT, f"{n:06d}.json"), json.dumps(meta).encode())
        return "250 2.0.0 Ok: queued as %06d" % n


# Block the stop signals before any thread starts, so that sigwait below receives them
# and the controllers are stopped cleanly.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(CERT, KEY)
common = dict(hostname="127.0.0.1", server_hostname="localhost", authenticator=authenticator,
              data_size_limit=50 * 1024 * 1024, enable_SMTPUTF8=True)
ctrls = [
    Controller(Sink(BASE + 25), port=BASE + 25, tls_context=tls, **common),
    Controller(Sink(BASE + 587), port=BASE + 587, tls_context=tls, require_starttls=True,
               auth_required=True, **common),
    # TLS is implicit here; auth_require_tls=False only skips aiosmtpd's STARTTLS check.
    Controller(Sink(BASE + 465), port=BASE + 465, ssl_context=tls, auth_required=True,
               auth_require_tls=False, **common),
    Controller(Sink(BASE + 26), port=BASE + 26, tls_context=tls, require_starttls=True,
               auth_required=True, auth_exclude_mechanism=["PLAIN"], **common),
    Controller(Sink(BASE + 24), port=BASE + 24, tls_context=tls, require_starttls=True,
               auth_required=True, **dict(common, enable_SMTPUTF8=False)),
]
started = []
try:
    for c in ctrls:
        c.start()
        started.append(c)
except Exception as e:  # a port in use: say so and leave, the fixture picks another base
    print(f"smtp sink failed: {e}", flush=True)
    for c in started:
        c.stop()
    sys.exit(1)
print(f"smtp sink up: {BASE + 25} {BASE + 587} {BASE + 465} {BASE + 26} {BASE + 24} -> {OUT}", flush=True)
signal.sigwait({signal.SIGINT, signal.SIGTERM})
for c in ctrls:
    c.stop()
print("smtp sink stopped", flush=True)
