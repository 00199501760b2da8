"""What the benchmarks share about running pernusrv: a free loopback port, waiting for its listener,
and its API over TLS with its own (unverified) certificate."""
import json
import os
import re
import socket
import subprocess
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


def start_server(build, home):
    """pernusrv on the in-memory store in home, on a free loopback port, ready: (process, base URL).
    Its log goes to home/../server.log."""
    port = free_port()
    os.makedirs(home, exist_ok=True)
    log = open(os.path.join(os.path.dirname(os.path.abspath(home)), "server.log"), "w")
    server = subprocess.Popen([os.path.join(build, "cmd/pernusrv/pernusrv"), "--use-ram-db", "--home", home,
                               "--listen-address", f"127.0.0.1:{port}", "--admin-password", ADMIN_PASSWORD,
                               "--disable-v4-disco", "--disable-v6-disco"], stdout=log, stderr=log)
    wait_for_port(port)
    return server, f"https://127.0.0.1:{port}"


def wrk(url, connections, seconds, headers=(), script=None, threads=2):
    """wrk with keep-alive against the URL: (requests/s, p50 ms, p99 ms, non-2xx/3xx answers)."""
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for h in headers:
        args += ["-H", h]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def percentile(p):
        found = re.search(p + r"%\s+([\d.]+)(us|ms|s)", out)
        return float(found.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[found.group(2)]

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, percentile("50"), percentile("99"), int(errors.group(1)) if errors else 0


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
