#!/usr/bin/env python3
"""Latency of GET /server/debug-info at the debug panel's pace and above.

A server runs in a child process over a root holding a few acquisitions. Requests
go out on a fixed schedule (--rate per second, each on its own connection and
thread, so a slow answer does not delay the next request), interleaved with the
yardstick: GET /openapi.json, a fixed document served by the same server, at the
same rate. Prints p50 and p99 of both and the ratio of the p99s; the target is a
debug-info p99 under 50 ms at 10 requests/s.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/debug_info.py [--rate 10] [--seconds 20]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import acqfixture  # noqa: E402
from benchserver import free_port  # noqa: E402
from httpclient import exchange  # noqa: E402

SERVER = """
import sys, zodazive_zu
s = zodazive_zu.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
s.start()
sys.stdin.read()
s.stop()
"""


def get(port, path):
    t = time.perf_counter()
    res, _ = exchange(port, "GET", path, timeout=30)
    took = time.perf_counter() - t
    assert res.status == 200, (path, res.status)
    return took


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=float, default=10.0, help="requests/s of each route")
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zz-bench-debug-")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    params = {"model": "pelicv3", "channels": 4, "windows": 256, "samples": 64}
    for a in range(10):
        acqfixture.write_acquisition(os.path.join(root, f"run{a}"), params,
                                     [[bytes(1000)] * 100 for _ in range(3)])
    port = free_port()
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"))
    child = subprocess.Popen([sys.executable, "-c", SERVER, str(port), root], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                get(port, "/openapi.json")
                break
            except OSError:
                assert time.monotonic() < deadline, "server did not start"
                time.sleep(0.05)
        get(port, "/server/debug-info")  # first use of the route, not measured

        results = {"/server/debug-info": [], "/openapi.json": []}
        lock = threading.Lock()

        def one(path):
            latency = get(port, path)
            with lock:
                results[path].append(latency)

        threads = []
        period = 1.0 / args.rate
        start = time.perf_counter()
        for i in range(int(args.seconds * args.rate)):
            for k, path in enumerate(results):
                at = start + i * period + k * period / 2
                time.sleep(max(0.0, at - time.perf_counter()))
                t = threading.Thread(target=one, args=(path,))
                t.start()
                threads.append(t)
        for t in threads:
            t.join()

        summary = {}
        for path, values in results.items():
            summary[path] = (statistics.median(values), percentile(values, 99))
            print(f"{path:20} {len(values)} requests at {args.rate:g}/s: p50 {summary[path][0] * 1e3:7.2f} ms, "
                  f"p99 {summary[path][1] * 1e3:7.2f} ms")
        p99 = summary["/server/debug-info"][1]
        print(f"debug-info p99 / yardstick p99: {p99 / summary['/openapi.json'][1]:.1f}; "
              f"debug-info p99 {p99 * 1e3:.1f} ms (target < 50 ms)")
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
