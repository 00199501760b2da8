#!/usr/bin/python3
"""Login refusals over the API of the in-memory store: how long a wrong password and an unknown user
take (they should take as long, so that timing does not tell which names exist), and how many
guesses a client gets through once the brake on repeated failures holds it back.

usage: login_bench.py BUILD_DIR [--starts N] [--guess-seconds S]

The brake counts every failure of an address, so the timings come from the first failures of a
freshly started server, N starts over, alternating the kinds.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pernusrv import ADMIN_PASSWORD, insecure_context, start_server  # noqa: E402


def start(build, work):
    server, base = start_server(build, os.path.join(tempfile.mkdtemp(dir=work), "home"))
    return server, base + "/api/v1/login"


def login(url, username, password):
    body = json.dumps({"username": username, "password": password}).encode()
    began = time.perf_counter()
    try:
        urllib.request.urlopen(urllib.request.Request(url, data=body), context=insecure_context())
        status = 200
    except urllib.error.HTTPError as e:
        status = e.code
    return status, (time.perf_counter() - began) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--guess-seconds", type=int, default=30)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="login-bench-")
    times = {"wrong password": [], "unknown user": []}
    for n in range(args.starts):
        server, url = start(args.build, work)
        try:
            login(url, "warm-up", "x")  # the first connection's handshake and the unknown-user hash
            kinds = ["wrong password", "unknown user"] if n % 2 == 0 else ["unknown user", "wrong password"]
            for kind in kinds:
                status, ms = login(url, "admin" if kind == "wrong password" else f"nobody{n}", "guess")
                assert status == 401, status
                times[kind].append(ms)
        finally:
            server.terminate()
            server.wait()
    for kind, ms in times.items():
        print(f"{kind:>15}: median {statistics.median(ms):6.1f} ms over {len(ms)} refusals")

    server, url = start(args.build, work)
    try:
        guesses, began = 0, time.time()
        while time.time() - began < args.guess_seconds:
            status, _ = login(url, "admin", f"guess{guesses}")
            assert status == 401, status
            guesses += 1
        print(f"one client guessing for {args.guess_seconds} s: {guesses} guesses "
              f"({guesses / args.guess_seconds:.2f} a second)")
        status, ms = login(url, "admin", ADMIN_PASSWORD)
        print(f"the right password right after: {status} in {ms:.1f} ms")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
