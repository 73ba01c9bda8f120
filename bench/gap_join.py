"""Malformed events recorded when the server loses board data: is an event ever joined
across a gap?

A board process (tests/python/boardsim.py) streams numbered SIZE-byte events cut into
datagrams of PAYLOAD bytes behind the 16-byte header (1000-byte events in 1400-byte
datagrams by default, so events cross datagrams) at RATE events/s for SECONDS. The
server runs in a process of its own, started afresh for each run, with the module
found in the directory given for the variant. Data are lost in one of two ways:

  held    the packager's thread (the server's one data thread, "zz-data") is held
          HOLD_MS of every second, by two real-time signals whose handlers, set in the
          server process, are libc's pause() and a call that does nothing: the data
          channel fills and the reader drops what it refuses
  kernel  the server's receiving socket gets a receive buffer of RCVBUF bytes and
          nothing is held: the kernel drops datagrams whenever the reader falls behind

Every recorded event is parsed: it is malformed when it is not SIZE bytes or not
byte for byte the boardsim event its number (the first four bytes) names, which is
what an event joined from two events' bytes, or an event's end alone, is. Of the
malformed, those that are the end of one boardsim event alone (what the server
records after a gap that fell inside an event) are counted as tails; the rest are
joined. Prints per run the events sent, recorded and malformed (per million
recorded), the tails and joined among them, and the events lost (sent, not
recorded whole). The variants run interleaved, ROUNDS times; the
yardstick is the variant named first (the module before the change).

    PYTHONPATH=build/python /usr/bin/python3 bench/gap_join.py \\
        MODE=held|kernel BEFORE=<dir of the old module> [AFTER=build/python] \\
        [SECONDS=10] [ROUNDS=2] [RATE=150000] [HOLD_MS=400] [RCVBUF=200000] \\
        [SIZE=1000] [PAYLOAD=1384]
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import boardsim  # noqa: E402
from benchserver import free_port, thread_named  # noqa: E402
from recording import (METADATA, Board, call, free_udp_port, iter_events,  # noqa: E402
                       wait_for_line)

HOLD_SIGNAL = signal.SIGRTMIN + 6
RELEASE_SIGNAL = signal.SIGRTMIN + 7
SYS_TGKILL = 234  # x86-64

# The server: pause() is the handler of HOLD_SIGNAL, so the thread it is sent to waits
# in its handler until RELEASE_SIGNAL (a handler that does nothing) reaches it. Lines
# "RCVBUF <port> <bytes>" on stdin set the receive buffer of the UDP socket bound to
# that port.
SERVER = f"""
import ctypes, os, socket, sys, zodazive_zu
libc = ctypes.CDLL(None)
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.signal({int(HOLD_SIGNAL)}, ctypes.cast(libc.pause, ctypes.c_void_p))
libc.signal({int(RELEASE_SIGNAL)}, ctypes.cast(libc.sched_yield, ctypes.c_void_p))
s = zodazive_zu.Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
s.start()
print("READY", flush=True)
for line in sys.stdin:
    _, port, size = line.split()
    done = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            sock = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        try:
            if sock.type == socket.SOCK_DGRAM and sock.getsockname()[1] == int(port):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(size))
                done += 1
        except OSError:
            pass
        finally:
            sock.close()
    # One write: the server's log shares this output (unbuffered, print would
    # write the words one by one, and a log line could land between them).
    sys.stdout.write(f"RCVBUF {{done}}\\n")
    sys.stdout.flush()
"""


def is_tail(ev, size):
    """Whether `ev` is the end of one boardsim event of `size` bytes alone."""
    if len(ev) >= size or not ev.endswith(boardsim.STOP_WORD):
        return False
    body = ev[:-len(boardsim.STOP_WORD)]
    span = size - 8  # the pattern between the 4-byte number and the stop word
    pattern, head = (body, b"") if len(body) <= span else (body[-span:], body[:-span])
    if any(not 0x20 <= b < 0x60 for b in head):  # the number's bytes
        return False
    return any(boardsim._PATTERN[s + span - len(pattern):s + span] == pattern
               for s in range(0xC0))


def arg(name, default):
    for a in sys.argv[1:]:
        if a.startswith(name + "="):
            return a.split("=", 1)[1]
    return default


class Holder:
    """Holds thread `tid` of `pid` for `hold` seconds of every second."""

    def __init__(self, pid, tid, hold):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.pid, self.tid, self.hold = pid, tid, hold
        self.stopping = threading.Event()
        self.holds = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _signal(self, sig):
        self.libc.syscall(SYS_TGKILL, self.pid, self.tid, int(sig))

    def _run(self):
        while not self.stopping.wait(1.0 - self.hold):
            self._signal(HOLD_SIGNAL)
            self.holds += 1
            time.sleep(self.hold)
            self._signal(RELEASE_SIGNAL)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self._signal(RELEASE_SIGNAL)


def start_recording(module_dir, out, rcvbuf=None):
    """Starts the server script with the module in `module_dir`, connected to a
    UDP board and recording into `out`/run; with `rcvbuf`, the receiver
    socket's buffer is set to it. Returns (server, port, board, receiver)."""
    port = free_port()
    env = dict(os.environ, PYTHONPATH=module_dir)
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), out], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        wait_for_line(server, "READY")
        replies = []

        # The server's log goes to its output: read on, keeping the replies.
        def read():
            for line in server.stdout:
                if line.startswith("RCVBUF"):
                    replies.append(line.split())
        threading.Thread(target=read, daemon=True).start()
        board, receiver = free_udp_port(), free_udp_port()
        assert call(port, "PUT", "/connection/udp", {"board": f"127.0.0.1:{board}",
                                                     "receiver": f"127.0.0.1:{receiver}"})[0] == 200
        assert call(port, "PUT", "/server/data-format", boardsim.DATA_FORMAT)[0] == 200
        assert call(port, "POST", "/acq", {"name": "run"},
                    json.dumps({"metadata": METADATA}))[0] == 200
        assert call(port, "PUT", "/acq/output", {"name": "run"})[0] == 200
        if rcvbuf is not None:
            server.stdin.write(f"RCVBUF {receiver} {rcvbuf}\n")
            server.stdin.flush()
            deadline = time.monotonic() + 10
            while not replies and time.monotonic() < deadline:
                time.sleep(0.01)
            assert replies == [["RCVBUF", "1"]], replies
    except BaseException:
        server.kill()
        server.wait()
        raise
    return server, port, board, receiver


def stop_recording(port, out):
    """Waits until the recording has stopped growing (the queues have drained),
    then stops it; returns the acquisition's path."""
    path = os.path.join(out, "run")
    last, still = -1, 0
    while still < 3:
        time.sleep(0.5)
        n = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)
                if f.endswith(".idx"))
        still = still + 1 if n == last else 0
        last = n
    assert call(port, "PUT", "/acq/output")[0] == 200
    return path


def run(module_dir, mode, seconds, rate, size, payload, hold_ms, rcvbuf):
    out = tempfile.mkdtemp(prefix="zz-gap-")
    holder = None
    server, port, board, receiver = start_recording(module_dir, out,
                                                    rcvbuf if mode == "kernel" else None)
    try:
        count = int(rate * seconds)
        b = Board((board, receiver), rate, count, size, payload)
        if mode == "held":
            holder = Holder(server.pid, thread_named(server.pid, "zz-data"), hold_ms / 1000)
        sent = b.wait(timeout=seconds * 10 + 60)
        if holder:
            holder.stop()
        path = stop_recording(port, out)
        recorded = malformed = whole = tails = 0
        sample = None
        for ev in iter_events(path):
            recorded += 1
            n = boardsim.number(ev) if len(ev) >= 4 else -1
            if len(ev) == size and ev == boardsim.event(n, size):
                whole += 1
            else:
                malformed += 1
                tails += is_tail(ev, size)
                if sample is None:
                    sample = f"len={len(ev)}"
        return {"sent": sent, "recorded": recorded, "malformed": malformed, "tails": tails,
                "lost": sent - whole, "holds": holder.holds if holder else 0,
                "sample": sample}
    finally:
        if holder and holder.thread.is_alive():
            holder.stop()
        server.kill()
        server.wait()
        shutil.rmtree(out, ignore_errors=True)


def main():
    mode = arg("MODE", "held")
    before = arg("BEFORE", None)
    after = arg("AFTER", os.path.join(HERE, "..", "build", "python"))
    seconds = float(arg("SECONDS", "10"))
    rounds = int(arg("ROUNDS", "2"))
    rate = float(arg("RATE", "150000"))
    hold_ms = float(arg("HOLD_MS", "400"))
    rcvbuf = int(arg("RCVBUF", "200000"))
    size = int(arg("SIZE", "1000"))
    payload = int(arg("PAYLOAD", "1384"))
    variants = [("before", before), ("after", after)] if before else [("after", after)]
    print(f"mode={mode} seconds={seconds} rate={rate:.0f}/s size={size} "
          f"datagram={payload + 16} hold={hold_ms:.0f}ms/s rcvbuf={rcvbuf}")
    totals = {name: [0, 0, 0] for name, _ in variants}
    for r in range(rounds):
        for name, module_dir in variants:
            res = run(module_dir, mode, seconds, rate, size, payload, hold_ms, rcvbuf)
            per_million = 1e6 * res["malformed"] / max(1, res["recorded"])
            print(f"round {r} {name:6}: sent {res['sent']:>9} recorded {res['recorded']:>9} "
                  f"malformed {res['malformed']:>6} ({per_million:.1f} per million: "
                  f"{res['tails']} tails, {res['malformed'] - res['tails']} joined) "
                  f"lost {res['lost']:>9} holds {res['holds']}"
                  + (f" e.g. {res['sample']}" if res["sample"] else ""), flush=True)
            t = totals[name]
            t[0] += res["recorded"]
            t[1] += res["malformed"]
            t[2] += res["lost"]
    for name, (recorded, malformed, lost) in totals.items():
        print(f"total {name:6}: recorded {recorded} malformed {malformed} "
              f"({1e6 * malformed / max(1, recorded):.1f} per million) lost {lost}")


if __name__ == "__main__":
    main()
