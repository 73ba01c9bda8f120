#!/usr/bin/env python3
"""GET /server/debug-info and the other clients of its HTTP thread and of the
blocking pool.

A server runs in a child process over a root holding a few acquisitions. Each
debug-info answer measures the processor usage over a pause of its own (about
200 ms) on a thread of the blocking pool; the HTTP thread that took the request
goes on serving its other connections meanwhile. Two figures, each against its
yardstick measured in the same run, interleaved, over --rounds rounds:

  neighbour: GET /connection/info on a keep-alive connection that shares the
             HTTP thread of a debug-info connection (connections are dealt to
             the HTTP threads in turn: of the HTTP-thread-count connections
             opened right after it, the last shares its thread). Measured
             while a debug-info request on that thread is in its pause,
             against the same request alone. Also the debug-info answer time
             itself (median; expected just above 200 ms).
  crowd:     GET /acq/list, and in a crowd of its own GET /acq/event, on a
             connection of its own while --crowd debug-info requests are in
             flight (each holds a thread of the blocking pool for its pause),
             against the same request alone.

Prints the medians and the 90th percentiles of each and the ratios of the
medians; the target is a ratio near 1 for both (nothing waits for a pause).

    PYTHONPATH=build/python /usr/bin/python3 bench/debug_info.py [--rounds 20] [--crowd 16]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchserver import SERVER, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import acqfixture  # noqa: E402


# One event of one of the acquisitions written below.
EVENT = "/acq/event?acquisition=run0&index=0"


def connect(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.connect()
    return conn


def answer(conn):
    res = conn.getresponse()
    body = res.read()
    assert res.status == 200, (res.status, body)
    return body


def timed(conn, path):
    t = time.perf_counter()
    conn.request("GET", path)
    answer(conn)
    return time.perf_counter() - t


def http_threads(pid):
    """The server's HTTP threads: one per processor, at least 2. Waits until
    each has named itself, so that the count is seen where it runs."""
    expected = max(2, os.cpu_count() or 1)
    deadline = time.monotonic() + 10
    while True:
        count = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    count += f.read().strip() == "zz-http"
            except OSError:
                pass
        if count == expected:
            return count
        assert time.monotonic() < deadline, (count, expected)
        time.sleep(0.01)


def p90(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]


def report(name, alone, during):
    ratio = statistics.median(during) / statistics.median(alone)
    print(f"{name:10} alone  p50 {statistics.median(alone) * 1e3:7.2f} ms  p90 {p90(alone) * 1e3:7.2f} ms")
    print(f"{'':10} during p50 {statistics.median(during) * 1e3:7.2f} ms  p90 {p90(during) * 1e3:7.2f} ms"
          f"  ratio of medians {ratio:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--crowd", type=int, default=16, help="debug-info requests at once")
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
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        assert child.stderr.readline().strip() == b"READY", "server did not start"
        slow = connect(port)
        neighbours = [connect(port) for _ in range(http_threads(child.pid))]
        neighbour = neighbours[-1]  # on the HTTP thread of `slow`
        timed(slow, "/server/debug-info")  # first use of each route, not measured
        timed(neighbour, "/connection/info")
        timed(neighbour, "/acq/list")
        timed(neighbour, EVENT)

        def beside_crowd(path):
            """`path` asked while a crowd of debug-info requests is in flight."""
            crowd = [connect(port) for _ in range(args.crowd)]
            for conn in crowd:
                conn.request("GET", "/server/debug-info")
            time.sleep(0.02)  # let the requests reach the server
            took = timed(neighbour, path)
            for conn in crowd:
                answer(conn)
                conn.close()
            return took

        debug_info, alone, during = [], [], []
        list_alone, list_during = [], []
        event_alone, event_during = [], []
        for r in range(args.rounds):
            for phase in ((0, 1) if r % 2 == 0 else (1, 0)):
                if phase == 0:
                    alone.append(timed(neighbour, "/connection/info"))
                    list_alone.append(timed(neighbour, "/acq/list"))
                    event_alone.append(timed(neighbour, EVENT))
                    continue
                # One debug-info request on the neighbour's HTTP thread.
                asked = time.perf_counter()
                slow.request("GET", "/server/debug-info")
                during.append(timed(neighbour, "/connection/info"))
                assert "process" in json.loads(answer(slow))["system"]
                debug_info.append(time.perf_counter() - asked)
                # A crowd of them, each on a connection of its own.
                list_during.append(beside_crowd("/acq/list"))
                event_during.append(beside_crowd(EVENT))

        print(f"{args.rounds} rounds; {len(neighbours)} HTTP threads; crowd of {args.crowd}")
        print(f"debug-info answer p50 {statistics.median(debug_info) * 1e3:7.2f} ms  "
              f"min {min(debug_info) * 1e3:7.2f} ms  p90 {p90(debug_info) * 1e3:7.2f} ms")
        report("neighbour", alone, during)
        report("crowd", list_alone, list_during)
        report("crowd ev", event_alone, event_during)
        for conn in [slow] + neighbours:
            conn.close()
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
