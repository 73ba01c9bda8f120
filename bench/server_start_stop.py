"""Time from Server.start() to its return and from stop() to its return,
median of 20 cycles on one address; then the time stop() takes while 64
clients keep the workers busy, against an idle stop as the yardstick, the
two interleaved over several rounds.

    PYTHONPATH=build/python /usr/bin/python3 bench/server_start_stop.py [--rounds 8] [--clients 64]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))
import zodazive_zu  # noqa: E402
from benchserver import free_port  # noqa: E402

# The clients run in a process of their own: Server.stop() keeps the
# interpreter lock of this one while it blocks. Each client sends requests
# that need a worker's reply (the storage and the connection worker), one
# after another on a kept-alive connection, and opens a new connection when
# one fails. "BUSY" is printed once every client has had answers.
CLIENTS = textwrap.dedent("""
    import http.client, sys, threading, time
    port, n = int(sys.argv[1]), int(sys.argv[2])
    paths = [("GET", "/acq/output"), ("PUT", "/connection/disconnect")]
    answered = [0] * n
    def client(i):
        conn = None
        k = i
        while True:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                method, path = paths[k % len(paths)]
                k += 1
                conn.request(method, path)
                conn.getresponse().read()
                answered[i] += 1
            except Exception:
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(0.01)
    for i in range(n):
        threading.Thread(target=client, args=(i,), daemon=True).start()
    while min(answered) < 3:
        time.sleep(0.01)
    print("BUSY", flush=True)
    sys.stdin.read()
""")


def start_stop_cycles(cycles=20):
    server = zodazive_zu.Server(("127.0.0.1", free_port()), tempfile.mkdtemp(prefix="zz-bench-acq-"))
    server.start()  # logging set-up happens once, outside the measured cycles
    server.stop()
    starts, stops = [], []
    for _ in range(cycles):
        t0 = time.perf_counter()
        server.start()
        t1 = time.perf_counter()
        server.stop()
        t2 = time.perf_counter()
        starts.append(t1 - t0)
        stops.append(t2 - t1)
    print(f"start: median {statistics.median(starts) * 1e3:.2f} ms "
          f"(min {min(starts) * 1e3:.2f}, max {max(starts) * 1e3:.2f})")
    print(f"stop:  median {statistics.median(stops) * 1e3:.2f} ms "
          f"(min {min(stops) * 1e3:.2f}, max {max(stops) * 1e3:.2f})")


def timed_stop(clients):
    """Starts a server, keeps `clients` clients busy on it (none: idle), and
    returns how long stop() took."""
    port = free_port()
    server = zodazive_zu.Server(("127.0.0.1", port), tempfile.mkdtemp(prefix="zz-bench-acq-"))
    server.start()
    load = None
    try:
        if clients:
            load = subprocess.Popen([sys.executable, "-c", CLIENTS, str(port), str(clients)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = load.stdout.readline()
            if line.strip() != "BUSY":
                raise RuntimeError(f"the clients did not get busy: {line!r}")
        t0 = time.perf_counter()
        server.stop()
        return time.perf_counter() - t0
    finally:
        server.stop()
        if load:
            load.kill()
            load.wait()


def stop_under_load(rounds, clients):
    idle, loaded = [], []
    for r in range(rounds):
        # Interleaved, the yardstick first in one round and second in the next.
        order = [0, clients] if r % 2 == 0 else [clients, 0]
        for n in order:
            (loaded if n else idle).append(timed_stop(n))
        print(f"round {r + 1}: idle stop {idle[-1] * 1e3:.1f} ms, "
              f"stop with {clients} busy clients {loaded[-1] * 1e3:.1f} ms", flush=True)
    mi, ml = statistics.median(idle), statistics.median(loaded)
    print(f"idle stop:   median {mi * 1e3:.1f} ms (min {min(idle) * 1e3:.1f}, "
          f"max {max(idle) * 1e3:.1f})")
    print(f"loaded stop: median {ml * 1e3:.1f} ms (min {min(loaded) * 1e3:.1f}, "
          f"max {max(loaded) * 1e3:.1f}); {ml / mi:.1f} x the idle stop")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--clients", type=int, default=64)
    args = parser.parse_args()
    start_stop_cycles(args.cycles)
    stop_under_load(args.rounds, args.clients)


if __name__ == "__main__":
    main()
