#!/usr/bin/python3
"""The API benchmark: wrk against pernusrv's open and authenticated JSON routes over TLS with
keep-alive, beside nginx serving a static file of the same size over TLS, in the same run.

usage: api_bench.py BUILD_DIR [--connections C] [--seconds S] [--rounds R] [--devices N]

The routes are /api/v1/system (open), /api/v1/user and /api/v1/devices with N devices stored (both
with a bearer token); nginx serves two static files, one of each size of answer (the system
information, the device list), and each route is compared with the file of its size. All are
measured in turn, R rounds over, and each one's median round is reported: on a shared machine one
run can land in a slow spell that the others miss.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pernusrv import admin_token, free_port, get, insecure_context, start_server, wait_for_port, wrk  # noqa: E402


def store_devices(base, token, n):
    """Registers n devices (that nothing answers for) through the API."""
    import urllib.request
    for i in range(n):
        body = json.dumps({"apiAddress": "127.0.0.1", "apiPort": 9, "apiKey": f"key-{i}"}).encode()
        request = urllib.request.Request(f"{base}/api/v1/devices/BENCH-{i:05d}", data=body, method="PUT")
        request.add_header("Authorization", f"Bearer {token}")
        urllib.request.urlopen(request, context=insecure_context()).read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--devices", type=int, default=1000)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="api-bench-")
    home = os.path.join(work, "home")

    server, base = start_server(args.build, home)
    nginx = None
    # Whatever fails on the way (nginx missing, say), neither server outlives the benchmark.
    try:
        token = admin_token(base)
        system_body = get(base, "/api/v1/system")
        store_devices(base, token, args.devices)
        devices_body = get(base, "/api/v1/devices", token)

        nginx_port = free_port()
        root = os.path.join(work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "system.json"), "wb") as f:
            f.write(system_body)
        with open(os.path.join(root, "devices.json"), "wb") as f:
            f.write(devices_body)
        # The same certificate, without the "Creator" and "Hostname" headers nginx's PEM reader refuses.
        with open(os.path.join(home, "https-cert.pem")) as f, open(os.path.join(work, "nginx-cert.pem"), "w") as out:
            out.writelines(line for line in f if ": " not in line)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root;
worker_processes auto;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{nginx_port} ssl;
    ssl_certificate {work}/nginx-cert.pem;
    ssl_certificate_key {home}/https-key.pem;
    keepalive_requests 1000000;
    root {root};
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(nginx_port)

        c, s = args.connections, args.seconds
        bearer = [f"Authorization: Bearer {token}"]
        runs = {
            "nginx static file": lambda: wrk(f"https://127.0.0.1:{nginx_port}/system.json", c, s),
            "nginx static file, device list": lambda: wrk(f"https://127.0.0.1:{nginx_port}/devices.json", c, s),
            "GET /api/v1/system": lambda: wrk(base + "/api/v1/system", c, s),
            "GET /api/v1/user (bearer token)": lambda: wrk(base + "/api/v1/user", c, s, bearer),
            "GET /api/v1/devices (bearer token)": lambda: wrk(base + "/api/v1/devices", c, s, bearer),
        }
        rounds = {name: [] for name in runs}
        for _ in range(args.rounds):
            for name, run in runs.items():
                rounds[name].append(run())
        # The median round of each by requests per second, with that round's percentiles and errors.
        results = {name: sorted(r)[len(r) // 2] for name, r in rounds.items()}
    finally:
        if nginx:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait()
        server.send_signal(signal.SIGTERM)
        server.wait()
    print(f"wrk -t2 -c{args.connections} -d{args.seconds}s over TLS with keep-alive; median of {args.rounds} rounds; "
          f"system body {len(system_body)} bytes, device list {len(devices_body)} bytes ({args.devices} devices)")
    for name, (rps, _, p99, errors) in results.items():
        # Each route beside nginx serving a file of its answer's size.
        sized = "device list" in name or "/devices" in name
        reference = results["nginx static file, device list" if sized else "nginx static file"][0]
        spread = ", ".join(f"{r[0]:.0f}" for r in rounds[name])
        print(f"{name:36s} {rps:10.0f} req/s  p99 {p99:7.2f} ms  {rps / reference * 100:5.1f}% of nginx"
              + (f"  ({errors} non-2xx)" if errors else "") + f"  [rounds: {spread}]")


if __name__ == "__main__":
    main()
