"""What the benchmarks share about running pernusrv: a free loopback port, waiting for its listener,
and its API over TLS with its own (unverified) certificate."""
import json
import socket
import ssl
import time
import urllib.request

ADMIN_PASSWORD = "bench-password"  # given with --admin-password


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise SystemExit(f"nothing listens on {port}")


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def admin_token(base):
    login = urllib.request.Request(base + "/api/v1/login",
                                   data=json.dumps({"username": "admin", "password": ADMIN_PASSWORD}).encode())
    return json.load(urllib.request.urlopen(login, context=insecure_context()))["token"]


def get(base, path, token=None):
    request = urllib.request.Request(base + path)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    return urllib.request.urlopen(request, context=insecure_context()).read()
