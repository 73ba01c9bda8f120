"""Recording while HTTP clients post large metadata: events lost, if any.

A board process (tests/python/boardsim.py) streams 1 KiB events in 1484-byte
datagrams at RATE events/s for SECONDS; meanwhile CLIENTS clients each POST an
acquisition whose metadata is MB megabytes (YAML parsing keeps an HTTP thread
busy for seconds). The yardstick is the same stream without the clients, run
just before. Prints the events recorded out of those sent for both runs, and
the ratio of the two.

    PYTHONPATH=build/python /usr/bin/python3 bench/recording_under_http_load.py \\
        [RATE=100000] [SECONDS=5] [CLIENTS=8] [MB=20]
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import zodazive_zu  # noqa: E402
from benchserver import free_port  # noqa: E402
from recording import (METADATA, Board, call, check_events, count_on_disk,  # noqa: E402
                       start_recording, wait_for_count)


def run(root, rate, seconds, clients, megabytes):
    port = free_port()
    server = zodazive_zu.Server(("127.0.0.1", port), root)
    server.start()
    try:
        ports = start_recording(port, "rec")
        big = json.dumps({"metadata": METADATA.replace(
            "registers: {}", "  note: \"" + "x" * (megabytes << 20) + "\"\nregisters: {}")})
        count = int(rate * seconds)
        board = Board(ports, rate, count)
        started = time.monotonic()

        def post(i):
            call(port, "POST", "/acq", {"name": f"big{i}"}, big, timeout=600)

        time.sleep(min(0.5, seconds / 4))
        threads = [threading.Thread(target=post, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        posts_done = time.monotonic() - started
        sent = board.wait(timeout=600)
        path = os.path.join(root, "rec")
        recorded = wait_for_count(path, sent, timeout=30)
        call(port, "PUT", "/acq/output")
        try:
            check_events(path, recorded, 1024, every=101)
            whole = True
        except AssertionError:
            whole = False
        return sent, count_on_disk(path), whole, board.progress[-1][0] - board.progress[0][0], posts_done
    finally:
        server.stop()


def main():
    args = [float(a) for a in sys.argv[1:]]
    rate, seconds, clients, megabytes = (args + [100000, 5, 8, 20][len(args):])[:4]
    rows = []
    for name, n in (("yardstick (no clients)", 0), (f"{int(clients)} clients", int(clients))):
        root = tempfile.mkdtemp(prefix="zz-bench-acq-")
        try:
            sent, recorded, whole, took, posts = run(root, rate, seconds, n, int(megabytes))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        rows.append(recorded / sent if sent else 0.0)
        print(f"{name:24} {recorded}/{sent} events recorded ({100.0 * (sent - recorded) / max(sent, 1):.3f}% lost), "
              f"{'all whole and in order' if whole else 'NOT all whole and in order'}; "
              f"board took {took:.1f} s for {seconds:.0f} s of events"
              + (f"; the posts took {posts:.1f} s" if n else ""), flush=True)
    print(f"recorded under load / recorded without: {rows[1] / rows[0] if rows[0] else 0.0:.4f}")


if __name__ == "__main__":
    main()
