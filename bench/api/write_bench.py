#!/usr/bin/python3
"""Write latency of API changes on the in-memory store, whose changes are journaled and synced
before they are answered: wrk PUTs devices over TLS with keep-alive, with 1 connection (the latency
of one change) and with more (how far concurrent changes share a sync).

usage: write_bench.py BUILD_DIR [--seconds S] [--connections C ...]
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pernusrv import admin_token, start_server, wrk  # noqa: E402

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
            rps, p50, p99, errors = wrk(base, c, args.seconds, [f"Authorization: Bearer {token}"], script,
                                        threads=1 if c == 1 else 2)
            print(f"{c:>11} {rps:>10.0f} {p50:>8.2f} {p99:>8.2f} {errors:>7}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
