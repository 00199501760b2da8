#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the password-reset tests: it records every
message and every authentication attempt as JSON lines in OUTDIR/messages and OUTDIR/auth.

usage: /usr/bin/python3 smtp_server.py OUTDIR USER:PASSWORD|- [--tls CERT KEY]

With --tls the server offers STARTTLS and requires it before AUTH and mail; without, it offers
AUTH in the clear. AUTH is required before MAIL; with "-" instead of credentials it offers no AUTH
and takes mail from anyone. Writes its port to OUTDIR/port once
ready, then serves until killed.
"""
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

outdir, credentials = sys.argv[1], sys.argv[2]
tls = sys.argv[3:4] == ["--tls"]
lock = threading.Lock()


def record(name, entry):
    with lock, open(os.path.join(outdir, name), "a") as f:
        f.write(json.dumps(entry) + "\n")


def authenticate(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode() if auth_data.login else ""
    password = auth_data.password.decode() if auth_data.password else ""
    ok = f"{login}:{password}" == credentials
    record("auth", {"mechanism": mechanism, "login": login, "password": password, "ok": ok,
                    "tls": session.ssl is not None})
    return AuthResult(success=ok, handled=False)  # handled=False: aiosmtpd answers 535 itself


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if credentials == "-":  # no AUTH line at all, as a server without authentication answers
            responses = [r for r in responses if "AUTH" not in r]
            responses[-1] = "250 " + responses[-1][4:]
        return responses

    async def handle_DATA(self, server, session, envelope):
        record("messages", {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                            "content": envelope.original_content.decode("utf-8", "replace"),
                            "tls": session.ssl is not None})
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})  # for sigwait, in every thread
    context = None
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
    port = free_port()
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, server_hostname="mail.test",
                            tls_context=context, require_starttls=tls, auth_require_tls=tls,
                            auth_required=credentials != "-",
                            authenticator=authenticate, auth_exclude_mechanism=["LOGIN"])
    controller.start()
    with open(os.path.join(outdir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(outdir, "port.tmp"), os.path.join(outdir, "port"))
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    main()
