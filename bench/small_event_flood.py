"""Memory of a recording server flooded with small events while its storage writer is held.

A board process (this file run with --board) sends 64-byte events (each ending with the
stop word FA CE FE ED), 22 to a datagram behind the 16-byte header, as fast as this
machine sends them, for SECONDS, into a server that records. The server's storage
writer thread ("zz-storage") is held with ptrace (PTRACE_INTERRUPT, no root needed for
a child process) from before the flood until it has ended and HOLD_AFTER seconds more:
every event the server keeps waits in its queues. Then the writer is let go, the
output is cleared (PUT /acq/output without a name) once nothing more reaches the disk,
and the RSS is sampled for SETTLE seconds more.

The yardstick, run interleaved with the flood runs, is the same server recording the
same events at 20,000 events/s (1.3 MB/s) with its writer free, for the same SECONDS.
The server runs in a process of its own, started afresh for every run; its VmRSS is
sampled every 0.1 s. Prints per run the RSS before the stream (idle), its peak, the
RSS once the stream has stopped (writer still held) and after the drain and the
clear, and the events sent and recorded; then the flood's peak and after-drain RSS
against the yardstick's peak, and the flood's peak growth over its idle RSS against
the configured bounds of the data and events queues (64 MiB + 256 MiB). A server
whose RSS passes RSS_LIMIT_MB is killed (the machine is shared) and the run says so.

    PYTHONPATH=build/python /usr/bin/python3 bench/small_event_flood.py \\
        [SECONDS=10] [ROUNDS=3] [HOLD_AFTER=2] [SETTLE=3] [RSS_LIMIT_MB=3000]

With ZZ_SMAPS=1 in the environment, the resident size of the server's largest
mappings is printed once the stream has stopped (where the memory lies).
"""
import collections
import ctypes
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

from benchserver import free_port, thread_named  # noqa: E402
from boardsim import HEADER, STOP_WORD, _Sender  # noqa: E402
from junkboard import flood  # noqa: E402
from recording import call, count_on_disk, start_recording, wait_for_line  # noqa: E402

EVENT = 64
PER_DATAGRAM = 22
BOUNDS_MIB = 64 + 256  # data queue + events queue, as configured
SLOW_RATE = 20_000  # events/s of the yardstick

SERVER = """
import sys, time, zodazive_zu
s = zodazive_zu.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
s.start()
print("READY", flush=True)
while True:
    time.sleep(1)
"""


def board(receiver, source, seconds, rate):
    """Sends numbered 64-byte events for `seconds`, at `rate` events/s (0: at once);
    prints "SENT <events>"."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind(("127.0.0.1", source))
    payload = PER_DATAGRAM * EVENT
    sender = _Sender(sock, ("127.0.0.1", receiver), len(HEADER) + payload)
    events = b"".join(bytes([0x20 + (i + k) % 0x40 for k in range(EVENT - 4)]) + STOP_WORD
                      for i in range(PER_DATAGRAM))
    datagram = HEADER + events
    burst = 1 if rate > 0 else 43
    sent = flood(sender, datagram, seconds, rate / PER_DATAGRAM, burst) * PER_DATAGRAM
    print(f"SENT {sent}", flush=True)
    sock.close()


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sampler:
    """The server's RSS every 0.1 s; kills it past `limit_mb`."""

    def __init__(self, pid, limit_mb):
        self.pid, self.limit_mb = pid, limit_mb
        self.samples = []  # (seconds, MB, phase)
        self.phase = "idle"
        self.killed = False
        self.stopping = False
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                mb = rss_mb(self.pid)
            except OSError:
                return
            self.samples.append((time.monotonic() - self.start, mb, self.phase))
            if mb > self.limit_mb and not self.killed:
                self.killed = True
                os.kill(self.pid, 9)
            time.sleep(0.1)

    def of(self, phase):
        return [mb for _, mb, p in self.samples if p == phase]

    def stop(self):
        self.stopping = True
        self.thread.join()


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 17, 0x4206, 0x4207, 0x40000000


class Hold:
    """Stops one thread of a child process (ptrace) until release(). It is stopped
    while it sleeps (its idle poll), so it holds no lock."""

    def __init__(self, tid):
        self.tid = tid
        for _ in range(1000):
            self._stop()
            with open(f"/proc/{tid}/syscall") as f:
                nr = f.read().split()[0]
            if nr in ("35", "230"):  # nanosleep, clock_nanosleep
                return
            self.release()
            time.sleep(0.001)
        raise AssertionError("the writer never slept")

    def _stop(self):
        if _libc.ptrace(PTRACE_SEIZE, self.tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "PTRACE_SEIZE")
        if _libc.ptrace(PTRACE_INTERRUPT, self.tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "PTRACE_INTERRUPT")
        status = ctypes.c_int()
        _libc.waitpid(self.tid, ctypes.byref(status), WALL)

    def release(self):
        _libc.ptrace(PTRACE_DETACH, self.tid, None, None)


def smaps_summary(pid):
    """Prints the RSS of the mappings by (file or "anon", size in MiB up to 64)."""
    maps = collections.Counter()
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                a, b = (int(x, 16) for x in parts[0].split("-"))
                cur = (b - a) >> 20
                name = parts[5] if len(parts) > 5 else "anon"
                cur = (name, min(cur, 64))
            elif parts[0] == "Rss:":
                maps[cur] += int(parts[1]) >> 10
    for k, v in sorted(maps.items(), key=lambda kv: -kv[1])[:12]:
        print("   smaps", k, v, "MB", flush=True)


def wait_until_still(path, quiet=1.0, timeout=120):
    """Waits until the count of events on disk has not changed for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = count_on_disk(path)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
        time.sleep(0.1)
    return last


def run(kind, seconds, hold_after, settle, limit_mb):
    root = tempfile.mkdtemp(prefix="zz-bench-flood-")
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), root],
                              stdout=subprocess.PIPE,
                              stderr=open(os.environ.get("ZZ_BENCH_LOG", os.devnull), "a"),
                              text=True)
    result = {"kind": kind}
    hold = None
    try:
        wait_for_line(server, "READY")
        ports = start_recording(port, "rec")
        path = os.path.join(root, "rec")
        sampler = Sampler(server.pid, limit_mb)
        time.sleep(0.5)
        if kind == "flood":
            hold = Hold(thread_named(server.pid, "zz-storage"))
        sampler.phase = "stream"
        b = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--board",
                              str(ports[1]), str(ports[0]), str(seconds),
                              str(0 if kind == "flood" else SLOW_RATE)],
                             stdout=subprocess.PIPE, text=True)
        out, _ = b.communicate(timeout=seconds + 60)
        result["sent"] = int(out.split()[1])
        sampler.phase = "stopped"
        time.sleep(hold_after)
        if os.environ.get("ZZ_SMAPS"):
            smaps_summary(server.pid)
        if hold:
            hold.release()
            hold = None
        sampler.phase = "drain"
        result["recorded"] = wait_until_still(path)
        assert call(port, "PUT", "/acq/output")[0] == 200
        sampler.phase = "cleared"
        time.sleep(settle)
        sampler.stop()
        result["killed"] = sampler.killed
        result["idle"] = min(sampler.of("idle"))
        result["peak"] = max(mb for _, mb, _ in sampler.samples)
        result["stopped"] = max(sampler.of("stopped"))
        result["after"] = sampler.of("cleared")[-1]
    finally:
        if hold:
            hold.release()
        server.kill()
        server.wait()
        subprocess.run(["rm", "-rf", root])
    return result


def show(r):
    line = (f"{r['kind']:5s} RSS MB: idle {r['idle']:5.0f}, peak {r['peak']:5.0f} "
            f"(+{r['peak'] - r['idle']:.0f}), stream stopped {r['stopped']:5.0f}, "
            f"drained and cleared {r['after']:5.0f}; events sent {r['sent']:,}, "
            f"recorded {r['recorded']:,}")
    if r["killed"]:
        line += " (killed: RSS passed the limit)"
    print(line, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--board":
        board(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
        return
    args = dict(a.split("=") for a in sys.argv[1:])
    seconds = float(args.get("SECONDS", 10))
    rounds = int(args.get("ROUNDS", 3))
    hold_after = float(args.get("HOLD_AFTER", 2))
    settle = float(args.get("SETTLE", 3))
    limit_mb = float(args.get("RSS_LIMIT_MB", 3000))
    runs = {"flood": [], "slow": []}
    for _ in range(rounds):
        for kind in ("slow", "flood"):
            r = run(kind, seconds, hold_after, settle, limit_mb)
            show(r)
            runs[kind].append(r)
    slow_peak = max(r["peak"] for r in runs["slow"])
    flood_peak = max(r["peak"] for r in runs["flood"])
    flood_after = max(r["after"] for r in runs["flood"])
    growth = max(r["peak"] - r["idle"] for r in runs["flood"])
    print(f"flood peak / yardstick peak: {flood_peak:.0f} / {slow_peak:.0f} MB = "
          f"{flood_peak / slow_peak:.2f}; after drain and clear: {flood_after:.0f} / "
          f"{slow_peak:.0f} MB = {flood_after / slow_peak:.2f}")
    print(f"flood peak growth over idle: {growth:.0f} MB against queue bounds of "
          f"{BOUNDS_MIB} MiB ({BOUNDS_MIB * 1.048576:.0f} MB) = {growth / (BOUNDS_MIB * 1.048576):.2f}")


if __name__ == "__main__":
    main()
