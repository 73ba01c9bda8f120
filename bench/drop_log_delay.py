"""How much of a burst of dropped events the log tells within a second of the burst.

A server runs in a process of its own, its console log read as it comes (each line
stamped when it arrives). It records BASE numbered 1 KiB events from a board
(tests/python/boardsim.py, one event per datagram) into an acquisition, then stops
writing (PUT /acq/output without a name) and the board sends a burst of BURST
events at RATE events/s, which the server must drop: no output is set. Then the
board is silent. The events lost are the events sent minus those recorded; the
log's count is the sum of the counts of its drop lines ("count=" on WARN and ERROR
lines) that arrived by 1.0 s, 1.5 s and 3.0 s after the burst's last event was sent.

The yardstick is the same run against another build of the module (BEFORE: a
directory holding its zodazive_zu.so, for example one built before a change),
interleaved with the runs of the build under test (PYTHONPATH), ROUNDS rounds each.

    PYTHONPATH=build/python /usr/bin/python3 bench/drop_log_delay.py BEFORE \\
        [ROUNDS=3] [BURST=50000] [RATE=50000] [BASE=2000]
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

from benchserver import free_port  # noqa: E402
from recording import Board, call, count_on_disk, start_recording, wait_for_count  # noqa: E402

SERVER = """
import sys, zodazive_zu
s = zodazive_zu.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
s.start()
print("READY", flush=True)
sys.stdin.read()
s.stop()
"""
DROP_LINE = re.compile(r"(ERROR|WARN).* count=(\d+)")
SIZE = 1024


class Server:
    """The server in a child process; `lines` collects (arrival time, line)."""

    def __init__(self, pythonpath, root):
        self.port = free_port()
        env = dict(os.environ, PYTHONPATH=pythonpath, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, str(self.port), root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        for line in self.proc.stdout:
            if line.startswith("READY"):
                break
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line))

    def dropped_by(self, t):
        total = 0
        for when, line in list(self.lines):
            m = DROP_LINE.search(line)
            if m and when <= t:
                total += int(m.group(2))
        return total

    def last_drop_line(self):
        times = [when for when, line in list(self.lines) if DROP_LINE.search(line)]
        return max(times) if times else None

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run(pythonpath, burst, rate, base):
    with tempfile.TemporaryDirectory(prefix="zz-droplog-") as root:
        server = Server(pythonpath, root)
        try:
            ports = start_recording(server.port, "acq")
            path = os.path.join(root, "acq")
            # One event per datagram: the kernel's and the reader's counts are
            # in events too.
            board = Board(ports, rate=20000, count=base, size=SIZE, payload=SIZE)
            board.wait()
            wait_for_count(path, base)
            assert call(server.port, "PUT", "/acq/output")[0] == 200
            board = Board(ports, rate=rate, count=burst, size=SIZE, payload=SIZE)
            sent = board.wait()
            end = board.progress[-1][0]
            time.sleep(max(0.0, end + 3.0 - time.monotonic()))
            recorded = count_on_disk(path)
            lost = base + sent - recorded
            counts = [server.dropped_by(end + s) for s in (1.0, 1.5, 3.0)]
            last = server.last_drop_line()
            return lost, counts, (last - end) if last is not None else None
        finally:
            server.stop()


def main():
    before = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    burst = int(sys.argv[3]) if len(sys.argv) > 3 else 50000
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 50000
    base = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    builds = [("yardstick (BEFORE)", before), ("under test", os.environ.get("PYTHONPATH", ""))]
    results = {name: [] for name, _ in builds}
    for r in range(rounds):
        for name, path in builds:
            lost, counts, last = run(path, burst, rate, base)
            results[name].append((lost, counts))
            last_text = f"{last:+.2f} s" if last is not None else "none"
            print(f"round {r} {name}: lost {lost}, logged by +1.0 s {counts[0]}, "
                  f"+1.5 s {counts[1]}, +3.0 s {counts[2]}; last drop line at {last_text}",
                  flush=True)
    for name, _ in builds:
        lost = sum(x[0] for x in results[name])
        within = sum(x[1][0] for x in results[name])
        print(f"{name}: logged within 1 s / lost = {within}/{lost} = "
              f"{within / lost if lost else float('nan'):.4f}")


if __name__ == "__main__":
    main()
