"""Time from Server.start() to its return and from stop() to its return,
median of 20 cycles on one address.

    PYTHONPATH=build/python /usr/bin/python3 bench/server_start_stop.py
"""
import os
import socket
import statistics
import tempfile
import time

os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))
import zodazive_zu  # noqa: E402


def main(cycles=20):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = zodazive_zu.Server(("127.0.0.1", port), tempfile.mkdtemp(prefix="zz-bench-acq-"))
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


if __name__ == "__main__":
    main()
