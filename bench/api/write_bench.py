#!/usr/bin/python3
"""Write latency of API changes on the in-memory store, whose changes are journaled and synced
before they are answered: wrk PUTs devices over TLS with keep-alive, with 1 connection (the latency
of one change) and with more (how far concurrent changes share a sync).

usage: write_bench.py BUILD_DIR [--seconds S] [--connections C ...]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pernusrv import admin_token, start_server  # noqa: E402

# Each request writes a device of its own, so that every one is a change.
PUT_SCRIPT = """
counter = 0
request = function()
  counter = counter + 1
  local id = string.format("W%d-%d", math.random(1, 1000000000), counter)
  return wrk.format("PUT", "/api/v1/devices/" .. id, nil, '{"deviceID":"' .. id .. '","apiPort":8384}')
end
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, nargs="+", default=[1, 16, 64])
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="write-bench-")
    home = os.path.join(work, "home")
    server, base = start_server(args.build, home)
    try:
        token = admin_token(base)
        script = os.path.join(work, "put.lua")
        with open(script, "w") as f:
            f.write(PUT_SCRIPT)
        print(f"{'connections':>11} {'changes/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}")
        for c in args.connections:
            out = subprocess.run(["wrk", "-t1" if c == 1 else "-t2", f"-c{c}", f"-d{args.seconds}s", "--latency",
                                  "-s", script, "-H", f"Authorization: Bearer {token}",
                                  base], capture_output=True, text=True, check=True).stdout
            rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
            scale = {"us": 0.001, "ms": 1, "s": 1000}
            p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
            p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
            errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            print(f"{c:>11} {rps:>10.0f} {float(p50.group(1)) * scale[p50.group(2)]:>8.2f} "
                  f"{float(p99.group(1)) * scale[p99.group(2)]:>8.2f} {int(errors.group(1)) if errors else 0:>7}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
