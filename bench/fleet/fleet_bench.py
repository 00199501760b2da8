#!/usr/bin/python3
"""The fleet benchmark: pernusrv polling N simulated devices, beside a bare HTTPS client doing the
same requests.

usage: fleet_bench.py BUILD_DIR [--devices N] [--interval SECONDS] [--intervals K] [--workers W] [--postgres]
                      [--servers S] [--elastic] [--fd-limit F] [--own-network] [--server-only] [--deletions D]

Starts the fleet simulator (N devices on consecutive ports of 127.0.0.1, past 10,000 of ::1), then pernusrv with the N
devices in its in-memory store and the given check interval. After one interval of warm-up (the
server starts polling after its first device listing, spread over an interval) it measures K intervals; then the Go
peer of ../shared/peer-poller polls the same simulator the way a user's own tool would (one interval of warm-up and K
measured), and wrk runs against one simulated device with the four status requests in turn. Prints what it measured
and pernusrv's ratios to the peer.

With --postgres --servers S, S servers share the fleet on the one database (--fleet-share); their
CPU and memory are added up.

With --fd-limit F each server runs with at most F open files (soft and hard limit).

With --own-network the whole benchmark runs in a network namespace of its own (root only), whose
loopback addresses carry up to 50,000 simulated devices each: its ephemeral ports start above them.
That is how a fleet of more than 20,000 devices is simulated; the Go peer is then left out (it knows
only the 10,000-per-address layout).

With --deletions D the first server deletes D devices at once through the API at the end of the
window, while the fleet polls, with a login among them: the seconds until every deletion answered
and the login's.

With --elastic the server also exports to the Elasticsearch stand-in of the tests (which then polls
every device's status every second) and the documents indexed per second are reported.
"""
import argparse
import concurrent.futures
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pernusrv import ADMIN_PASSWORD, admin_token, free_port, get, insecure_context, wait_for_port  # noqa: E402

CONTROLLER_FIRST_LISTING = 15  # seconds from start until the server lists its devices and starts polling
ON_TIME_SLACK = 1.0  # seconds a poll may come after its interval and still count as on time
STARTUP_BURST = 10  # seconds from the first poll during which every device starts at once
FIRST_PORT = 20000  # below the ephemeral range, so the server's own connections never collide
# In a network namespace of our own: devices on ports 10000-59999 of each loopback address, the
# namespace's ephemeral ports (the servers' own connections) above them.
OWN_NETWORK_FIRST_PORT = 10000
OWN_NETWORK_PORTS = 50000
OWN_NETWORK_EPHEMERAL = "60000 65535"
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples")
CLUSTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support/postgres_cluster")
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support/elastic_standin.py")
WRK_SCRIPT = """
local paths = {"/rest/system/status", "/rest/system/connections", "/rest/system/version", "/rest/system/config"}
local n = 0
wrk.headers["X-API-Key"] = "sim-key-0"
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % 4) + 1])
end
"""


def raise_fd_limit(devices, servers, workers):
    """Room for two connections per device and some; the hard limit too where we may raise it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(hard, 3 * devices)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        # A server: an event connection per device of its share, status polls and some (measured); a
        # simulator worker: a listening socket and two connections per device of its share.
        per_server = devices // servers * 6 // 5 + 1000
        per_worker = devices // workers * 3 + 100
        if hard < max(per_server, per_worker):
            print(f"warning: a process may open {hard} files at most (the hard limit, which this user cannot "
                  f"raise); each server may need up to {per_server}, each simulator worker {per_worker}")


def enter_own_network():
    """Runs this benchmark again in a new network namespace: loopback up, ephemeral ports moved
    above the simulated devices' ports."""
    script = ("ip link set lo up && echo \"$1\" > /proc/sys/net/ipv4/ip_local_port_range && shift && "
              'exec "$@"')
    os.environ["PERNU_BENCH_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", "bash", "-c", script, "bash", OWN_NETWORK_EPHEMERAL,
                          sys.executable] + sys.argv)


def limit_files(limit):
    """A preexec_fn that sets a child's limit of open files, or None for the inherited one."""
    if not limit:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


def proc_sample(pid):
    """CPU seconds, resident KiB and open file descriptors of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return cpu, rss, fds


def read_stats(work, workers):
    polls, connections, peak_events, accepted = {}, 0, 0, 0
    for w in range(workers):
        with open(os.path.join(work, f"stats-{w}.tsv")) as f:
            for line in f:
                if line.startswith("#"):
                    words = line.split()
                    connections += int(words[2])
                    peak_events += int(words[4])
                    accepted += int(words[8])
                    continue
                index, times = line.rstrip("\n").split("\t")
                polls[int(index)] = [float(t) for t in times.split(",") if t]
    return polls, connections, peak_events, accepted


def baseline(args):
    """CPU seconds per device poll (four requests) of wrk over kept-alive TLS connections."""
    script = os.path.join(args.work, "polls.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(["wrk", "-t1", "-c64", "-d10s", "-s", script, f"https://127.0.0.1:{args.first_port}/"],
                         capture_output=True, text=True, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return cpu / requests * 4, requests


def allocator_figures(port):
    """The heap in use and the allocator's resident memory, in KiB, from the diagnostics page."""
    base = f"https://127.0.0.1:{port}"
    wait_for_port(port)
    page = get(base, "/debug/pprof/", admin_token(base)).decode()
    return {name: int(re.search(rf"{name}:\s+(\d+) kB", page).group(1)) for name in ("Heap in use", "Heap resident")}


def family_cpu(parent):
    """CPU seconds of a process and every process it started (PostgreSQL's postmaster and its
    backends, the simulator and its workers)."""
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == parent or int(fields[1]) == parent:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def postgres_cpu(data_dir):
    """CPU seconds of a PostgreSQL cluster."""
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        return family_cpu(int(f.readline()))


def store_on_postgres(args, server_binary):
    """Starts a cluster, moves the simulator's devices into a database of it (backup from the
    in-memory store, restore into PostgreSQL) and returns the server's store options."""
    # Outside the work folder, which only its owner may enter: the cluster runs as the user postgres.
    cluster = tempfile.mkdtemp(prefix="fleet-bench-postgres-")
    os.chmod(cluster, 0o755)
    subprocess.run([CLUSTER, "start", cluster], check=True)
    port = open(os.path.join(cluster, "port")).read().strip()
    password = open(os.path.join(cluster, "password")).read().strip()
    subprocess.run(["psql", "-X", "-q", "-h", os.path.join(cluster, "sock"), "-p", port, "-U", "postgres",
                    "-c", "CREATE DATABASE pernu"], check=True)
    options = ["--postgres-host", f"127.0.0.1:{port}", "--postgres-user", "postgres",
               "--postgres-password", password, "--postgres-database", "pernu"]
    home = os.path.join(args.work, "home")
    backup = os.path.join(args.work, "devices.backup")
    subprocess.run([server_binary, "--use-ram-db", "--home", home, "--backup-to", backup], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([server_binary, "--home", home, "--restore-from", backup] + options, check=True)
    return cluster, options


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../shared/peer-poller")


def go_peer(args):
    """The Go peer's CPU milliseconds per device poll and peak RSS KiB per device, or None without it."""
    if args.server_only:
        return None
    if args.own_network:
        print("Go peer left out: it polls only the 10,000-per-address layout")
        return None
    if not os.path.isdir(PEER):
        print(f"no Go peer at {os.path.normpath(PEER)}: its comparison is left out")
        return None
    binary = os.path.join(args.work, "peer-poller")
    env = dict(os.environ, GOCACHE=os.path.join(args.work, "gocache"), GOPROXY="off")
    subprocess.run(["go", "build", "-o", binary, "."], cwd=PEER, env=env, check=True)
    out = subprocess.run([binary, "-n", str(args.devices), "-first-port", str(args.first_port), "-interval",
                          f"{args.interval:g}s", "-intervals", str(args.intervals)],
                         capture_output=True, text=True, check=True).stdout
    print(out.strip())
    found = re.search(r"= ([0-9.]+) ms per device poll; peak RSS [0-9.]+ MiB = ([0-9.]+) KiB per device", out)
    return (float(found.group(1)), float(found.group(2))) if found else None


def start_standin(work):
    """The Elasticsearch stand-in, counting documents only; the process and its URL."""
    portfile = os.path.join(work, "elastic-port")
    process = subprocess.Popen([sys.executable, STANDIN, portfile, "--count-only"])
    for _ in range(500):
        if os.path.exists(portfile):
            return process, f"http://127.0.0.1:{open(portfile).read().strip()}"
        time.sleep(0.02)
    sys.exit("the Elasticsearch stand-in did not start")


def indexed_documents(url):
    import json
    import urllib.request
    with urllib.request.urlopen(url + "/_standin/documents") as answer:
        return json.load(answer)["counts"]["documents"]


def delete_at_once(port, count):
    """Deletes `count` devices through the API at once, with a login among the requests: the seconds
    until all deletions answered, the slowest deletion's and the login's."""
    base = f"https://127.0.0.1:{port}"
    token = admin_token(base)
    devices = [d["deviceID"] for d in json.loads(get(base, "/api/v1/devices", token))][:count]

    def timed(request):
        begun = time.time()
        urllib.request.urlopen(request, context=insecure_context(), timeout=600).read()
        return time.time() - begun

    def deletion(device):
        request = urllib.request.Request(f"{base}/api/v1/devices/{urllib.parse.quote(device, safe='')}",
                                         method="DELETE")
        request.add_header("Authorization", f"Bearer {token}")
        return timed(request)

    login = urllib.request.Request(base + "/api/v1/login",
                                   data=json.dumps({"username": "admin", "password": ADMIN_PASSWORD}).encode())
    begun = time.time()
    with concurrent.futures.ThreadPoolExecutor(count + 1) as pool:
        deletions = [pool.submit(deletion, d) for d in devices]
        login_time = pool.submit(timed, login)
        slowest = max(d.result() for d in deletions)
        all_done = time.time() - begun
        return len(devices), all_done, slowest, login_time.result()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--devices", type=int, default=10000)
    parser.add_argument("--interval", type=float, default=60)
    parser.add_argument("--intervals", type=int, default=2)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--postgres", action="store_true", help="the server on PostgreSQL instead of in memory")
    parser.add_argument("--elastic", action="store_true", help="export to the Elasticsearch stand-in")
    parser.add_argument("--servers", type=int, default=1, help="servers sharing the fleet (with --postgres)")
    parser.add_argument("--fd-limit", type=int, default=0, help="each server's limit of open files")
    parser.add_argument("--own-network", action="store_true", help="run in a network namespace of its own")
    parser.add_argument("--server-only", action="store_true",
                        help="measure the server alone (no Go peer, no wrk baseline): quicker comparisons of builds")
    parser.add_argument("--deletions", type=int, default=0,
                        help="devices deleted at once through the API at the end of the window")
    args = parser.parse_args()
    if args.own_network and os.environ.get("PERNU_BENCH_NETNS") != "1":
        enter_own_network()
    args.first_port = OWN_NETWORK_FIRST_PORT if args.own_network else FIRST_PORT
    if args.servers > 1 and not args.postgres:
        sys.exit("--servers needs --postgres: the servers share the database")
    args.work = tempfile.mkdtemp(prefix="fleet-bench-")
    raise_fd_limit(args.devices, args.servers, args.workers)

    layout = [str(OWN_NETWORK_PORTS)] if args.own_network else []
    simulator = subprocess.Popen([os.path.join(args.build, "bench/fleet_simulator"), args.work, str(args.devices),
                                  str(args.first_port), str(args.workers), SAMPLES] + layout,
                                 stdout=subprocess.PIPE, text=True)
    if simulator.stdout.readline().strip() != "fleet ready":
        sys.exit("the simulator did not start")
    server_binary = os.path.join(args.build, "cmd/pernusrv/pernusrv")
    cluster, store = (None, ["--use-ram-db"])
    if args.postgres:
        cluster, store = store_on_postgres(args, server_binary)
    standin, exporting = (None, [])
    if args.elastic:
        standin, elastic_url = start_standin(args.work)
        exporting = ["--elastic-url", elastic_url]
    # How often each device's status is polled: every second while exporting.
    poll_interval = 1.0 if args.elastic else args.interval
    servers, ports = [], []
    for k in range(args.servers):
        log = open(os.path.join(args.work, f"server-{k}.log"), "w")
        port = free_port()
        sharing = ["--fleet-share", "--fleet-server-name", f"bench-{k}"] if args.servers > 1 else []
        home = os.path.join(args.work, "home" if k == 0 else f"home-{k}")
        servers.append(subprocess.Popen([server_binary, "--home", home,
                                         "--check-interval", f"{args.interval}s",
                                         "--listen-address", f"127.0.0.1:{port}", "--admin-password", ADMIN_PASSWORD,
                                         "--disable-v4-disco", "--disable-v6-disco"] + store + exporting + sharing,
                                        stdout=log, stderr=log, preexec_fn=limit_files(args.fd_limit)))
        ports.append(port)

    def sample_servers():
        """CPU seconds and resident KiB of all servers together, and the most files one has open."""
        samples = [proc_sample(p.pid) for p in servers]
        return sum(c for c, _, _ in samples), sum(r for _, r, _ in samples), max(f for _, _, f in samples)

    start = time.time()
    peak_rss = peak_fds = 0
    marks = {}
    warmup = CONTROLLER_FIRST_LISTING + args.interval + 5
    end = warmup + args.intervals * args.interval
    while time.time() - start < end:
        cpu, rss, fds = sample_servers()
        peak_rss, peak_fds = max(peak_rss, rss), max(peak_fds, fds)
        if "t0" not in marks and time.time() - start >= warmup:
            marks["t0"], marks["cpu0"] = time.time(), cpu
            marks["sim0"] = family_cpu(simulator.pid)
            if cluster:
                marks["db0"] = postgres_cpu(os.path.join(cluster, "data"))
            if standin:
                marks["docs0"] = indexed_documents(elastic_url)
        time.sleep(1)
    t1, (cpu1, rss1, fds1) = time.time(), sample_servers()
    docs1 = indexed_documents(elastic_url) if standin else 0
    db1 = postgres_cpu(os.path.join(cluster, "data")) if cluster else 0.0
    sim1 = family_cpu(simulator.pid)
    deleted = delete_at_once(ports[0], args.deletions) if args.deletions else None
    heaps = [allocator_figures(port) for port in ports]
    heap = {name: sum(h[name] for h in heaps) for name in heaps[0]}
    for server in servers:
        server.send_signal(signal.SIGTERM)
    for server in servers:
        try:
            server.wait(timeout=120)
        except subprocess.TimeoutExpired:
            print("a server did not stop within 120 s of SIGTERM; killed it")
            server.kill()
    if cluster:
        subprocess.run([CLUSTER, "stop", cluster], check=True)
    if standin:
        standin.terminate()
    peer = go_peer(args)
    wrk_per_poll, wrk_requests = (None, 0) if args.server_only else baseline(args)
    simulator.send_signal(signal.SIGTERM)
    simulator.wait()

    polls, connections, peak_events, accepted = read_stats(args.work, args.workers)
    t0 = marks["t0"]
    in_window = [t for times in polls.values() for t in times if t0 <= t < t1]
    polled_per_interval = []
    for j in range(args.intervals):
        lo, hi = t0 + j * args.interval, t0 + (j + 1) * args.interval
        polled_per_interval.append(sum(1 for times in polls.values() if any(lo <= t < hi for t in times)))
    # Lateness: the longest gap between two polls of a device, minus the interval, over the gaps that
    # end in the window; and the same without the gaps that began in the start-up burst (the first
    # STARTUP_BURST seconds of polling, when every device's event connection opens at once).
    first_poll = min((t for times in polls.values() for t in times), default=t0)
    late = steady_late = 0.0
    on_time = 0  # devices polled in the window with no gap longer than the interval plus ON_TIME_SLACK
    for times in polls.values():
        window = [t for t in times if t < t1]
        device_late = 0.0
        for a, b in zip(window, window[1:]):
            if b >= t0:
                device_late = max(device_late, b - a - poll_interval)
                if a >= first_poll + STARTUP_BURST:
                    steady_late = max(steady_late, b - a - poll_interval)
        late = max(late, device_late)
        # A device no longer polled at all leaves no late gap: count the wait since its last poll too.
        overdue = t1 - window[-1] - poll_interval if window else float("inf")
        on_time += any(t0 <= t for t in window) and max(device_late, overdue) <= ON_TIME_SLACK
    per_poll = (cpu1 - marks["cpu0"]) / max(1, len(in_window))
    n = args.devices
    print(f"devices {n}, interval {args.interval:g} s, measured {t1 - t0:.0f} s ({args.intervals} intervals), "
          f"store: {'PostgreSQL' if cluster else 'in memory'}, servers: {args.servers}")
    print(f"devices polled on time (no gap between two polls longer than {poll_interval:g} s + {ON_TIME_SLACK:g} s): "
          f"{on_time} of {n}; devices polled in each interval of the window: {polled_per_interval} (a device polled "
          f"just before a window starts may fall just after it ends)")
    print(f"slowest poll late by {late:.2f} s "
          f"(longest gap between two polls of a device minus the interval), {steady_late:.2f} s leaving out "
          f"gaps that began in the first {STARTUP_BURST} s of polling")
    print(f"server CPU: {cpu1 - marks['cpu0']:.1f} s for {len(in_window)} device polls = "
          f"{per_poll * 1e3:.3f} ms per device poll (status, connections, version, config, and its event polls)")
    if standin:
        docs = docs1 - marks["docs0"]
        print(f"Elasticsearch export: {docs} documents indexed in {t1 - t0:.0f} s = {docs / (t1 - t0):.0f} per second; "
              f"server CPU {(cpu1 - marks['cpu0']) / max(1, docs) * 1e3:.3f} ms per document (polling included)")
    if cluster:
        db_per_poll = (db1 - marks["db0"]) / max(1, len(in_window))
        print(f"PostgreSQL CPU: {db1 - marks['db0']:.1f} s = {db_per_poll * 1e3:.3f} ms per device poll; "
              f"server and database together {(per_poll + db_per_poll) * 1e3:.3f} ms")
    if wrk_per_poll:
        print(f"bare client (wrk, 64 kept-alive TLS connections, the same four requests): "
              f"{wrk_per_poll * 1e3:.3f} ms per device poll over {wrk_requests} requests; "
              f"ratio {per_poll / wrk_per_poll:.2f}")
    if peer:
        print(f"Go peer (same simulator, after the server): {peer[0]:.3f} ms per device poll, peak RSS {peer[1]:.1f} KiB "
              f"per device; pernusrv/peer: CPU {per_poll * 1e3 / peer[0]:.2f}, peak RSS {peak_rss / n / peer[1]:.2f}")
    print(f"server RSS (all servers): peak {peak_rss / 1024:.1f} MiB = {peak_rss / n:.1f} KiB per device, at the end "
          f"{rss1 / 1024:.1f} MiB = {rss1 / n:.1f} KiB per device; open file descriptors: peak {peak_fds}")
    print(f"allocator at the end: heap in use {heap['Heap in use'] / n:.1f} KiB per device, resident "
          f"{heap['Heap resident'] / n:.1f} KiB per device")
    sim_per_poll = (sim1 - marks["sim0"]) / max(1, len(in_window))
    print(f"simulator: at most {peak_events} event long polls open at once, {accepted} connections accepted in all; "
          f"its CPU in the window {sim1 - marks['sim0']:.1f} s = {sim_per_poll * 1e3:.3f} ms per device poll")
    if deleted:
        print(f"{deleted[0]} devices deleted at once while the fleet polled: all answered after {deleted[1]:.2f} s, "
              f"the slowest deletion {deleted[2]:.2f} s; a login among them {deleted[3]:.2f} s")
    print(f"work folder: {args.work}")


if __name__ == "__main__":
    main()
