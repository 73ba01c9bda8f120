"""Latency of polling clients while slow requests run, against the same clients
with no slow requests (the yardstick), measured in the same run, interleaved.

CLIENTS client processes, one keep-alive connection each, poll GET /acq/list
without pause for the whole run; the server deals their connections out to
its HTTP threads with those of the slow requests. Each round has two phases
of equal length, in alternating order:

  slow:  three POST /acq with MB megabytes of metadata each (a YAML mapping of
         long texts) and three DELETE /acq of acquisitions holding FILES files
         each, all six at once; the phase lasts until they have all answered,
         at least one second.
  quiet: the same clients and nothing else, for as long as the last slow
         phase.

A poll counts in the phase during which it started. Per round the script
prints the worst and the 99th percentile latency of both phases and the ratio
of the worsts; at the end, the medians over the rounds. The target is a worst
latency while slow requests run under 3 times the quiet one and under 50 ms.

    PYTHONPATH=build/python /usr/bin/python3 bench/slow_requests.py \\
        [--rounds 5] [--clients 16] [--mb 2.6] [--files 10000]

The server runs in a child process of its own and logs to a file.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import benchserver
from benchserver import SERVER, free_port
from acqfixture import PELICV3_PARAMS_TEXT as PARAMS


def poll(port, path, start, stop, out):
    """One client: GET `path` on one connection until `stop`; (start time, latency) each."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.connect()
    start.wait()
    samples = []
    while not stop.is_set():
        t = time.monotonic()
        conn.request("GET", path)
        res = conn.getresponse()
        res.read()
        samples.append((t, time.monotonic() - t))
        if res.status != 200:
            raise SystemExit(f"GET {path} answered {res.status}")
    conn.close()
    out.put(samples)


def call(port, method, path, body=None):
    status, data = benchserver.call(port, method, path, body, timeout=600)
    if status != 200:
        raise SystemExit(f"{method} {path} answered {status}: {data[:200]!r}")


def make_heavy(root, name, files):
    """An acquisition directory holding `files` empty files in directories of 100."""
    path = os.path.join(root, name)
    os.mkdir(path)
    with open(os.path.join(path, "metadata.yml"), "w") as f:
        f.write(PARAMS + "registers: {}\n")
    for d in range(0, files, 100):
        sub = os.path.join(path, "d%06d" % d)
        os.mkdir(sub)
        for i in range(min(100, files - d)):
            os.close(os.open(os.path.join(sub, "f%03d" % i), os.O_CREAT | os.O_WRONLY, 0o644))


def slow_phase(port, round_no, body):
    threads = []
    for i in range(3):
        threads.append(threading.Thread(
            target=call, args=(port, "POST", f"/acq?name=posted{round_no}_{i}", body)))
        threads.append(threading.Thread(
            target=call, args=(port, "DELETE", f"/acq?name=heavy{round_no}_{i}")))
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--mb", type=float, default=2.6)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--path", default="/acq/list", help="what the clients poll")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zz-bench-slow-")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"))
    for r in range(args.rounds):
        for i in range(3):
            make_heavy(root, f"heavy{r}_{i}", args.files)
    value = "x" * 120
    lines = max(1, int(args.mb * 1e6 / (len(value) + 12)))
    metadata = PARAMS + "registers:\n" + "".join(
        "  r%06d: '%s'\n" % (i, value) for i in range(lines))
    body = json.dumps({"metadata": metadata})

    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), root],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdout=open(os.path.join(tmp, "server.log"), "w"), env=env)
    try:
        if b"READY" not in server.stderr.readline():
            raise SystemExit("the server did not start")
        ctx = multiprocessing.get_context("spawn")
        start, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
        clients = [ctx.Process(target=poll, args=(port, args.path, start, stop, out))
                   for _ in range(args.clients)]
        for c in clients:
            c.start()
        time.sleep(1.0)  # every client connected
        start.set()
        time.sleep(0.5)
        phases = []  # (round, kind, begin, end)
        length = None  # of the last slow phase
        for r in range(args.rounds):
            # The first round starts with its slow phase, so that every quiet
            # phase can last as long as the slow phase before it.
            order = ("slow", "quiet") if r % 2 == 0 else ("quiet", "slow")
            for kind in order:
                begin = time.monotonic()
                if kind == "slow":
                    slow_phase(port, r, body)
                    while time.monotonic() - begin < 1.0:
                        time.sleep(0.01)
                    length = time.monotonic() - begin
                else:
                    time.sleep(length)
                phases.append((r, kind, begin, time.monotonic()))
        stop.set()
        samples = []
        for _ in clients:
            samples.extend(out.get(timeout=120))
        for c in clients:
            c.join(timeout=30)
    finally:
        server.stdin.close()
        server.wait(timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)

    worst = {"slow": [], "quiet": []}
    print(f"{args.clients} clients polling GET {args.path}; slow phase: 3 POST of "
          f"{len(body) / 1e6:.1f} MB and 3 DELETE of {args.files} files")
    for r in range(args.rounds):
        line = f"round {r + 1}:"
        for kind in ("quiet", "slow"):
            (_, _, begin, end), = [p for p in phases if p[0] == r and p[1] == kind]
            lat = [lat for t, lat in samples if begin <= t < end]
            w = max(lat)
            worst[kind].append(w)
            line += (f"  {kind}: {len(lat)} polls in {end - begin:.2f} s, worst {w * 1e3:.1f} ms, "
                     f"p99 {percentile(lat, 99) * 1e3:.1f} ms;")
        line += f"  ratio of worsts {worst['slow'][-1] / worst['quiet'][-1]:.2f}"
        print(line)
    slow_w = statistics.median(worst["slow"])
    quiet_w = statistics.median(worst["quiet"])
    print(f"median worst: quiet {quiet_w * 1e3:.1f} ms, slow {slow_w * 1e3:.1f} ms, "
          f"ratio {slow_w / quiet_w:.2f} (target < 3 and < 50 ms)")


if __name__ == "__main__":
    main()
