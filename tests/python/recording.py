"""Helpers of the recording tests: HTTP calls, a board process (boardsim.py) and the
events of an acquisition read straight from its chunk files."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import boardsim
from httpclient import request

HERE = os.path.dirname(os.path.abspath(__file__))
METADATA = "params:\n  model: vantorv3\n  channels: 4\n  windows: 2\n  samples: 32\nregisters: {}\n"


def call(port, method, path, query=None, body=None, timeout=60):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    status, _, data = request(port, method, path, body, headers, query or None, timeout)
    return status, data


def wait_for_line(proc, prefix):
    """Reads the process's output until a line starting with `prefix`."""
    for line in proc.stdout:
        if line.startswith(prefix):
            return line
    raise AssertionError(f"the process ended before it printed {prefix!r}")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_recording(port, name):
    """Connects the server to a board and records into a new acquisition `name`;
    returns the board's port and the receiver port the board sends to."""
    board, receiver = free_udp_port(), free_udp_port()
    assert call(port, "PUT", "/connection/udp", {"board": f"127.0.0.1:{board}",
                                                 "receiver": f"127.0.0.1:{receiver}"})[0] == 200
    assert call(port, "PUT", "/server/data-format", boardsim.DATA_FORMAT)[0] == 200
    assert call(port, "POST", "/acq", {"name": name}, json.dumps({"metadata": METADATA}))[0] == 200
    assert call(port, "PUT", "/acq/output", {"name": name})[0] == 200
    return board, receiver


def check_events(path, count, size, every=1):
    """The acquisition holds exactly events 0 .. count-1 of the board, in order; every
    `every`-th one is compared byte for byte, the others by their number."""
    n = 0
    for ev in iter_events(path):
        assert n < count, "more events than were sent"
        if n % every == 0:
            assert ev == boardsim.event(n, size), f"event {n} differs"
        else:
            assert len(ev) == size and boardsim.number(ev) == n, f"event {n} differs"
        n += 1
    assert n == count


def iter_events(path):
    """The events of the acquisition at `path`, from its chunk files as they are."""
    n = 0
    while os.path.exists(os.path.join(path, f"{n}.idx")):
        with open(os.path.join(path, f"{n}.idx"), "rb") as f:
            idx = f.read()
        with open(os.path.join(path, f"{n}.bin"), "rb") as f:
            for k in range(len(idx) // 8):
                offset, length = struct.unpack_from("<II", idx, 8 * k)
                f.seek(offset)
                yield f.read(length)
        n += 1


def count_on_disk(path):
    total = 0
    n = 0
    while os.path.exists(os.path.join(path, f"{n}.idx")):
        total += os.path.getsize(os.path.join(path, f"{n}.idx")) // 8
        n += 1
    return total


class Board:
    """boardsim.py in a process of its own; `progress` collects (time, events sent)."""

    def __init__(self, ports, rate, count, size=1024, payload=1484):
        board, receiver = ports
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "boardsim.py"), "--port", str(receiver),
             "--from-port", str(board),
             "--rate", str(rate), "--count", str(count), "--size", str(size),
             "--payload", str(payload)],
            stdout=subprocess.PIPE, text=True)
        self.progress = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            _, n, t = line.split()
            self.progress.append((float(t), int(n)))

    def sent_before(self, t):
        """Events completely sent before monotonic time t."""
        best = 0
        for when, n in list(self.progress):
            if when < t:
                best = max(best, n)
        return best

    def sent_at(self, k):
        """When event k was reported sent completely (None: not yet)."""
        for when, n in list(self.progress):
            if n > k:
                return when
        return None

    def wait(self, timeout=60):
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return self.progress[-1][1] if self.progress else 0

    def kill(self):
        self.proc.kill()
        self.proc.wait()


def wait_for_count(path, expected, timeout=30):
    deadline = time.monotonic() + timeout
    while count_on_disk(path) < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return count_on_disk(path)


class JunkBoard:
    """junkboard.py in a process of its own: bytes without a stop word for `seconds`."""

    def __init__(self, ports, seconds, rate=0.0):
        board, receiver = ports
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "junkboard.py"), "--port", str(receiver),
             "--from-port", str(board), "--seconds", str(seconds), "--rate", str(rate)],
            stdout=subprocess.PIPE, text=True)

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=60):
        """Payload bytes sent."""
        out, _ = self.proc.communicate(timeout=timeout)
        return int(out.split()[1])

    def kill(self):
        self.proc.kill()
        self.proc.wait()
