"""Memory and answers of a server whose board sends bytes without stop words.

A board process (tests/python/junkboard.py) sends bytes that hold no stop word of
the data format for SECONDS, as fast as this machine sends them (RATE bytes/s when
given), into a server that records; then a board process (tests/python/boardsim.py)
sends AFTER numbered 1 KiB events at 20,000 events/s. The server runs in a process
of its own, started afresh for every run; its resident memory (VmRSS) is sampled
every half second, and a client asks GET /acq/output every 0.2 s throughout.

The yardstick is the same server recording valid events (boardsim.py at 20,000
events/s, 20 MB/s) for the same SECONDS, run interleaved with the junk runs. Prints
per run the RSS over time, the peak RSS, the slowest and failed answers, and for the
junk runs the valid events recorded afterwards; then the ratio of the peak RSS of
the junk runs to that of the yardstick runs. A server whose RSS passes RSS_LIMIT_MB is
killed (the machine is shared) and the run says so.

    PYTHONPATH=build/python /usr/bin/python3 bench/junk_stream.py \\
        [SECONDS=30] [ROUNDS=2] [AFTER=10000] [RATE=0] [RSS_LIMIT_MB=4000]
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

from benchserver import free_port  # noqa: E402
from recording import (Board, JunkBoard, call, count_on_disk, start_recording,  # noqa: E402
                       wait_for_count, wait_for_line)

SERVER = """
import sys, time, zodazive_zu
s = zodazive_zu.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
s.start()
print("READY", flush=True)
while True:
    time.sleep(1)
"""


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Watch:
    """Samples the server's RSS and asks GET /acq/output while it runs; kills the server
    when its RSS passes `limit_mb` (the machine is shared)."""

    def __init__(self, pid, port, limit_mb):
        self.pid, self.port, self.limit_mb = pid, port, limit_mb
        self.killed = False
        self.rss = []  # (seconds since start, MB)
        self.slowest = 0.0
        self.failed = 0
        self.asked = 0
        self.start = time.monotonic()
        self.stopping = False
        self.threads = [threading.Thread(target=self._sample), threading.Thread(target=self._ask)]
        for t in self.threads:
            t.start()

    def _sample(self):
        while not self.stopping:
            try:
                mb = rss_mb(self.pid)
            except OSError:
                return
            self.rss.append((time.monotonic() - self.start, mb))
            if mb > self.limit_mb and not self.killed:
                self.killed = True
                os.kill(self.pid, 9)
            time.sleep(0.5)

    def _ask(self):
        while not self.stopping:
            t = time.monotonic()
            try:
                status = call(self.port, "GET", "/acq/output", timeout=30)[0]
            except OSError:
                status = None
            self.slowest = max(self.slowest, time.monotonic() - t)
            self.asked += 1
            if status != 200:
                self.failed += 1
            time.sleep(0.2)

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join()


def run(kind, seconds, after, rate, limit_mb):
    root = tempfile.mkdtemp(prefix="zz-bench-junk-")
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), root],
                              stdout=subprocess.PIPE, stderr=open(os.environ.get("ZZ_BENCH_LOG", os.devnull), "a"), text=True)
    result = {"kind": kind}
    try:
        wait_for_line(server, "READY")
        ports = start_recording(port, "rec")
        path = os.path.join(root, "rec")
        watch = Watch(server.pid, port, limit_mb)
        if kind == "junk":
            junk = JunkBoard(ports, seconds, rate)
            result["junk_mb"] = junk.wait(timeout=seconds + 60) / 1e6
            result["junk_s"] = seconds
            board = Board(ports, 20_000, after)
            sent = board.wait(timeout=600)
            result["after_sent"] = sent
            # The first valid event ends the package the junk began: it may be
            # lost with it.
            if not watch.killed:
                wait_for_count(path, sent - 1, timeout=30)
            result["after_recorded"] = wait_for_count(path, sent, timeout=2)
        else:
            board = Board(ports, 20_000, int(20_000 * seconds))
            sent = board.wait(timeout=seconds + 600)
            result["recorded"] = wait_for_count(path, sent, timeout=30)
            result["sent"] = sent
        watch.stop()
        result["killed"] = watch.killed
        result["rss"] = watch.rss
        result["peak_mb"] = max(mb for _, mb in watch.rss)
        result["slowest_s"] = watch.slowest
        result["failed"] = watch.failed
        result["asked"] = watch.asked
    finally:
        server.kill()
        server.wait()
        subprocess.run(["rm", "-rf", root])
    return result


def show(r):
    series = " ".join(f"{t:.0f}s:{mb:.0f}" for t, mb in r["rss"][::2])
    line = (f"{r['kind']:5s} peak RSS {r['peak_mb']:7.0f} MB; answers: {r['asked']} asked, "
            f"{r['failed']} failed, slowest {r['slowest_s'] * 1000:.0f} ms")
    if r["killed"]:
        line += " (killed: RSS passed the limit)"
    if r["kind"] == "junk":
        line += (f"; junk sent {r['junk_mb']:.0f} MB in {r['junk_s']} s "
                 f"({r['junk_mb'] / r['junk_s']:.0f} MB/s); valid events after it: "
                 f"{r['after_recorded']} of {r['after_sent']} recorded")
    else:
        line += f"; events: {r['recorded']} of {r['sent']} recorded"
    print(line)
    print(f"      RSS (MB) over time: {series}")
    sys.stdout.flush()


def main():
    args = dict(a.split("=") for a in sys.argv[1:])
    seconds = float(args.get("SECONDS", 30))
    rounds = int(args.get("ROUNDS", 2))
    after = int(args.get("AFTER", 10_000))
    rate = float(args.get("RATE", 0))
    limit_mb = float(args.get("RSS_LIMIT_MB", 4000))
    peaks = {"junk": [], "valid": []}
    for _ in range(rounds):
        for kind in ("valid", "junk"):
            r = run(kind, seconds, after, rate, limit_mb)
            show(r)
            peaks[kind].append(r["peak_mb"])
    ratio = max(peaks["junk"]) / max(peaks["valid"])
    print(f"peak RSS, junk / valid stream: {max(peaks['junk']):.0f} / "
          f"{max(peaks['valid']):.0f} MB = {ratio:.2f}")


if __name__ == "__main__":
    main()
