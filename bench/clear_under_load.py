"""PUT /connection/clear while the board streams at full speed: is every recorded
event still bytes the board sent one after the other, or does a clear ever join the
head of one package to the end of a later one (the bytes between discarded by the
clear)?

The server runs in a process of its own, started afresh for each run (benchserver's
server script), recording into a new acquisition in a temporary directory. The board
is this script. It sends one endless stream of packages of SIZE bytes, back to back,
as fast as it can: the stop word FA CE FE ED at the end; the package's serial number,
four digits 0x20 + (0..191), in bytes 6-9 and again in the four bytes before the stop
word; the number of the package's event in the low nibbles of bytes 3 and 4 and in
byte 5 (three packages to an event, events' numbers 3001 apart, so that the Umbrix
loop joins the packages of one event and never two events); sample bytes 0x20-0xDF
elsewhere (one of 251 random patterns, by serial), so that no stop word (event or
answer, 0A 0B) occurs inside a package. The stream is a cycle of 256 MiB of
packages, sent over and over (serials count modulo the cycle): far more than a clear
can discard, so a join is never hidden by the cycle.

Each run is one connection and one loop of the packager:

  udp     datagrams of 16 header bytes + 1400 bytes of the stream (every 43rd of
          random length, so that the datagrams cut the packages at every point),
          sent from the board's address by a process of its own, one to a system
          call. The kernel drops what the server does not take in time (counted,
          the server marks the gaps). PER_CALL=43 sends 43 datagrams to a call (UDP
          segmentation offload): several times the rate, of which the kernel then
          drops a large part
  serial  the stream written to the master end of a pseudo-terminal in raw mode,
          as fast as it takes it, by a process of its own; the server reads the
          terminal end (PUT /connection/serial, port and baud rate)

  default model "vantorv3": each package is an event of its own
  umbrix  model "divavir1_evora2": the packages of an event are joined into one

Once the data format is set (answer stop word 0A0B) and the recording started, the
board streams for SECONDS while CLEARS PUT /connection/clear requests go out, evenly
spread over that time (the stream goes on until the last has answered); BUSY
processes that spin on a CPU run beside the whole run. Then the stream stops, and
once the socket is empty and the recording has not grown for half a second, the
recording is stopped and its events are read from the chunk files and judged
against the stream:

  good  a contiguous slice of the stream that ends at a package's end: one package
        (default loop) or a run of whole packages of one event (umbrix), possibly
        behind the end of the package before it (after a clear the stream may begin
        anywhere, 1-3 bytes of a stop word included); or the end of one package
        alone (a tail: the packager's restart records it as a short event)
  bad   anything else: bytes that do not follow on in the stream (joined across
        bytes that were never recorded), packages of two events, no stop word at
        the end

Prints per run the bad events, the events recorded, the clears that answered 200,
the rate the board sent at and (UDP) the datagrams the kernel dropped, with up to
EXAMPLES bad events described by what they join ("head of package i (k bytes) + end
of package j (m bytes), n bytes between"); then the bad events per run of every
variant. CLEARS=0 streams the same way without a clear: a sanity run, in which no event
should be bad. The variants run interleaved, ROUNDS times (for each round, for each
variant, each connection and loop); the yardstick is the variant named first (the
module before the change). ONLY picks combinations, e.g. ONLY=udp-default,serial-umbrix.

    /usr/bin/python3 bench/clear_under_load.py BEFORE=<dir of the old module> \\
        [AFTER=build/python] [ROUNDS=3] [CLEARS=300] [SECONDS=5] [BUSY=8] \\
        [SIZE=500] [ONLY=udp-default,udp-umbrix,serial-default,serial-umbrix] \\
        [EXAMPLES=2] [PER_CALL=1]
"""
import errno
import json
import multiprocessing
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import boardsim  # noqa: E402
from benchserver import SERVER, free_port  # noqa: E402
from gap_join import arg  # noqa: E402
from recording import METADATA, call, free_udp_port  # noqa: E402
from restart_scenes import proc_udp, wait_still  # noqa: E402

STOP = boardsim.STOP_WORD
HEADER = boardsim.HEADER
MODELS = {"default": "vantorv3", "umbrix": "divavir1_evora2"}
COMBOS = ("udp-default", "udp-umbrix", "serial-default", "serial-umbrix")
PER_EVENT = 3
PAYLOAD = 1400
SEGMENTS = 43  # datagrams to a system call: 43 x 1416 bytes stay below 64 KiB
UDP_SEGMENT = 103  # linux/udp.h
DIGITS = 192
PATTERNS = 251
CYCLE_BYTES = 256 << 20
MAX_DISTANCE = 1500  # the Umbrix loop joins packages whose numbers lie this close
BAUD_RATE = 921600


def event_number(g):
    return g * 3001 % 65536


class Stream:
    """The board's packages: `count` of them, sent as one cycle over and over."""

    def __init__(self, size, seed=1):
        assert size >= 24, "a package holds its number, two serials and the stop word"
        self.size = size
        count = CYCLE_BYTES // size // PER_EVENT * PER_EVENT
        # Across the cycle's end the last event is followed by event 0 (number 0):
        # they must not join either.
        while event_number(count // PER_EVENT - 1) <= MAX_DISTANCE:
            count -= PER_EVENT
        assert count < DIGITS ** 4
        self.count = count
        rng = np.random.default_rng(seed)
        patterns = rng.integers(0x20, 0xE0, size=(PATTERNS, size), dtype=np.uint8)
        n = np.arange(count, dtype=np.int64)
        packages = patterns[n % PATTERNS]
        number = event_number(n // PER_EVENT)
        packages[:, 3] = 0x20 | (number >> 12)
        packages[:, 4] = 0x20 | ((number >> 8) & 0x0F)
        packages[:, 5] = number & 0xFF
        digits = np.stack([0x20 + n // DIGITS ** k % DIGITS for k in (3, 2, 1, 0)], axis=1)
        packages[:, 6:10] = digits
        packages[:, size - 8:size - 4] = digits
        packages[:, size - 4:] = np.frombuffer(STOP, np.uint8)
        self.data = packages.tobytes()
        del packages
        self.packages = np.frombuffer(self.data, np.uint8).reshape(count, size)
        self.length = len(self.data)

    def ending(self, end, length):
        """The `length` bytes of the endless stream before cycle offset `end`."""
        start = end - length
        if start >= 0:
            return self.data[start:end]
        return self.data[start % self.length:] + self.data[:end]

    def from_(self, start, length):
        """The `length` bytes of the endless stream from cycle offset `start`."""
        end = start + length
        if end <= self.length:
            return self.data[start:end]
        return self.data[start:] + self.data[:end - self.length]

    def bursts(self, per_call, seed=2):
        """The cycle cut into datagrams (header + stream bytes), every SEGMENTS-th
        of random length, the rest PAYLOAD bytes: (bytes, stream bytes) to send in
        one system call each, `per_call` datagrams to a call (one: the datagram
        alone; more: a burst that UDP segmentation offload cuts into datagrams,
        only its last one may be shorter)."""
        rng = random.Random(seed)
        view = memoryview(self.data)
        out, at, k = [], 0, 0
        parts, taken = [], 0
        while at < self.length:
            k += 1
            size = min(rng.randint(1, PAYLOAD) if k % SEGMENTS == 0 else PAYLOAD,
                       self.length - at)
            parts += [HEADER, view[at:at + size]]
            taken += size
            at += size
            if len(parts) == 2 * per_call or size < PAYLOAD or at == self.length:
                out.append((b"".join(parts), taken))
                parts, taken = [], 0
        return out


def decode(d):
    """Serials from (n, 4) digit bytes: (serials, which are valid)."""
    v = d.astype(np.int64) - 0x20
    ok = ((v >= 0) & (v < DIGITS)).all(axis=1)
    serials = ((v[:, 0] * DIGITS + v[:, 1]) * DIGITS + v[:, 2]) * DIGITS + v[:, 3]
    return serials, ok


def decode_one(b):
    serials, ok = decode(np.frombuffer(b, np.uint8).reshape(1, 4))
    return int(serials[0]) if ok[0] else None


# --- the board -------------------------------------------------------------------

def send_udp(sock, target, bursts, stop, pipe):
    """Sends the bursts over and over until `stop` is set; sends back the stream
    bytes sent."""
    segment = struct.pack("H", len(HEADER) + PAYLOAD)
    gso, sent, i = True, 0, 0
    while True:
        if i % 16 == 0 and stop.is_set():
            break
        burst, payload = bursts[i % len(bursts)]
        try:
            if len(burst) <= len(HEADER) + PAYLOAD:
                sock.sendto(burst, target)
            elif gso:
                sock.sendmsg([burst], [(socket.SOL_UDP, UDP_SEGMENT, segment)], 0, target)
            else:
                step = len(HEADER) + PAYLOAD
                for at in range(0, len(burst), step):
                    sock.sendto(burst[at:at + step], target)
        except OSError as e:
            if e.errno in (errno.ENOBUFS, errno.EAGAIN):
                time.sleep(0.0001)
                continue
            if not gso:
                raise
            gso = False
            continue
        sent += payload
        i += 1
    pipe.send(sent)


def send_serial(fd, data, stop, pipe):
    """Writes the cycle over and over to the terminal's master end until `stop`
    is set; sends back the bytes written."""
    os.set_blocking(fd, False)
    view = memoryview(data)
    at, sent = 0, 0
    while not stop.is_set():
        try:
            k = os.write(fd, view[at:min(at + 65536, len(view))])
        except BlockingIOError:
            select.select([], [fd], [], 0.01)
            continue
        sent += k
        at = (at + k) % len(view)
    pipe.send(sent)


def spin():
    """A process that keeps one CPU busy."""
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


# --- the server ------------------------------------------------------------------

class Server:
    """benchserver's server script in a child process with the module in
    `module_dir`, recording into `out`/run."""

    def __init__(self, module_dir):
        self.out = tempfile.mkdtemp(prefix="zz-clear-")
        self.path = os.path.join(self.out, "run")
        self.port = free_port()
        env = dict(os.environ, PYTHONPATH=module_dir)
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, str(self.port), self.out],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.ready = threading.Event()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(30):
            self.close()
            raise AssertionError("the server did not start: " + " | ".join(self.log[-5:]))

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("READY"):
                self.ready.set()
            elif len(self.log) < 10000:
                self.log.append(line.rstrip())

    def put(self, path, query=None):
        status, body = call(self.port, "PUT", path, query, timeout=20)
        assert status == 200, (path, status, body)

    def record(self, model):
        self.put("/server/data-format", {"model": model, "events": "FACEFEED", "answers": "0A0B"})
        status, body = call(self.port, "POST", "/acq", {"name": "run"},
                            json.dumps({"metadata": METADATA}))
        assert status == 200, body
        self.put("/acq/output", {"name": "run"})

    def clear(self):
        try:
            return call(self.port, "PUT", "/connection/clear", timeout=20)[0]
        except OSError:
            return None

    def wait_still(self, still=0.5, timeout=60):
        wait_still(self.path, still, timeout, poll=0.05)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()

    def remove(self):
        shutil.rmtree(self.out, ignore_errors=True)


# --- judging ---------------------------------------------------------------------

def common_prefix(a, b):
    n = min(len(a), len(b))
    x, y = np.frombuffer(a[:n], np.uint8), np.frombuffer(b[:n], np.uint8)
    diff = np.flatnonzero(x != y)
    return int(diff[0]) if diff.size else n


def common_suffix(a, b):
    return common_prefix(a[::-1], b[::-1])


class Judge:
    """Counts and describes the recorded events that are not what the board sent."""

    def __init__(self, stream, umbrix, examples):
        self.stream, self.umbrix, self.examples = stream, umbrix, examples
        self.events = self.bad = self.tails = 0
        self.described = []

    def add_bad(self, ev, why):
        self.bad += 1
        if len(self.described) < self.examples:
            self.described.append(f"{why}: {self.describe(ev)}")

    def describe(self, ev):
        size, stream = self.stream.size, self.stream
        n = len(ev)
        j = decode_one(ev[-8:-4]) if n >= 8 else None
        if j is None or j >= stream.count:
            return f"{n} bytes, no package end ({ev[:12].hex()}..{ev[-12:].hex()})"
        end = (j + 1) * size
        m = common_suffix(ev, stream.ending(end, n))
        if m == n:
            return f"{n} bytes of the stream as sent, ending with package {j}"
        text = f"end of package {j} ({m} bytes)"
        i = decode_one(ev[6:10]) if n >= 10 else None
        if i is not None and i < stream.count:
            k = min(common_prefix(ev, stream.from_(i * size, n)), n - m)
            if k > 0:
                between = (end - m - (i * size + k)) % stream.length
                middle = f" + {n - k - m} other bytes" if k + m < n else ""
                return (f"head of package {i} ({k} bytes){middle} + {text}, "
                        f"{between} bytes of the stream between")
        head = ev[:n - m]
        if len(head) >= 16:
            # Bytes from inside a package: where in the stream before?
            at = stream.data.rfind(head, max(0, end - m - (128 << 20)), end - m)
            if at >= 0:
                i, k = divmod(at, size)
                between = end - m - (at + len(head))
                return (f"bytes {k}-{k + len(head)} of package {i} + {text}, "
                        f"{between} bytes of the stream between")
        return f"{n - m} bytes + {text}"

    def one(self, ev):
        """Judges one event (bytes) exactly."""
        size, stream = self.stream.size, self.stream
        n = len(ev)
        if n == 0:
            return self.add_bad(ev, "empty")
        if n <= len(STOP):
            if ev == STOP[len(STOP) - n:]:
                self.tails += 1
                return None
            return self.add_bad(ev, "no stop word at the end")
        if not ev.endswith(STOP):
            return self.add_bad(ev, "no stop word at the end")
        if n < 8:
            # The end of a package's second serial and its stop word.
            if all(0x20 <= b < 0x20 + DIGITS for b in ev[:-4]):
                self.tails += 1
                return None
            return self.add_bad(ev, "malformed tail")
        j = decode_one(ev[-8:-4])
        if j is None or j >= stream.count or n > stream.length:
            return self.add_bad(ev, "no package end")
        if ev != stream.ending((j + 1) * size, n):
            return self.add_bad(ev, "joined")
        whole = n // size
        if whole == 0:
            self.tails += 1
            return None
        first = (j - whole + 1) % stream.count
        if self.umbrix:
            if first // PER_EVENT != j // PER_EVENT or first > j:
                return self.add_bad(ev, "packages of two events")
        elif whole > 1:
            return self.add_bad(ev, f"{whole} packages")
        return None

    def rows_ok(self, rows):
        """Which rows of (n, size) bytes are whole packages, and their serials."""
        size = self.stream.size
        serials, ok = decode(rows[:, size - 8:size - 4])
        ok &= serials < self.stream.count
        serials = np.where(ok, serials, 0)
        ok &= (rows == self.stream.packages[serials]).all(axis=1)
        return ok, serials

    def chunk(self, idx_path, bin_path):
        size = self.stream.size
        idx = np.fromfile(idx_path, dtype="<u4")
        idx = idx[:idx.size // 2 * 2].reshape(-1, 2).astype(np.int64)
        data = np.fromfile(bin_path, dtype=np.uint8)
        offsets, lengths = idx[:, 0], idx[:, 1]
        count = len(offsets)
        self.events += count
        if count == 0:
            return
        # Fast path: runs of events of the usual length lying back to back in the
        # file are checked as rows of whole packages; the rest one by one.
        usual = size * (PER_EVENT if self.umbrix else 1)
        regular = (lengths == usual) & (offsets + lengths <= data.size)
        link = np.zeros(count, bool)
        link[1:] = regular[1:] & regular[:-1] & (offsets[1:] == offsets[:-1] + lengths[:-1])
        starts = np.flatnonzero(regular & ~link)
        breaks = np.append(np.flatnonzero(~link), count)
        ends = breaks[np.searchsorted(breaks, starts, side="right")]
        good = np.zeros(count, bool)
        batch = 20000
        for s, e in zip(starts.tolist(), ends.tolist()):
            for a in range(s, e, batch):
                b = min(e, a + batch)
                block = data[offsets[a]:offsets[a] + (b - a) * usual].reshape(-1, size)
                ok, serials = self.rows_ok(block)
                if self.umbrix:
                    ok = ok.reshape(-1, PER_EVENT).all(axis=1)
                    serials = serials.reshape(-1, PER_EVENT)
                    ok &= serials[:, 0] % PER_EVENT == 0
                    for k in range(1, PER_EVENT):
                        ok &= serials[:, k] == serials[:, 0] + k
                good[a:b] = ok
        for k in np.flatnonzero(~good).tolist():
            o, n = int(offsets[k]), int(lengths[k])
            if o + n > data.size:
                self.add_bad(b"", "beyond the end of its chunk file")
                continue
            self.one(data[o:o + n].tobytes())

    def acquisition(self, path):
        n = 0
        while os.path.exists(os.path.join(path, f"{n}.idx")):
            self.chunk(os.path.join(path, f"{n}.idx"), os.path.join(path, f"{n}.bin"))
            n += 1


# --- a run -----------------------------------------------------------------------

def run(module_dir, combo, opts, stream, bursts):
    """One run: the board streams over `combo`'s connection while the clears go
    out. Returns the figures of the run."""
    kind, loop = combo.split("-")
    ctx = multiprocessing.get_context("fork")
    busy = [spin() for _ in range(opts["busy"])]
    srv = sock = master = terminal = sender = None
    res = {"clears": 0, "sent": 0, "drops": None}
    try:
        srv = Server(module_dir)
        if kind == "udp":
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            sock.bind(("127.0.0.1", 0))
            receiver = free_udp_port()
            srv.put("/connection/udp", {"board": f"127.0.0.1:{sock.getsockname()[1]}",
                                        "receiver": f"127.0.0.1:{receiver}"})
            drops0 = proc_udp(receiver)[1]
        else:
            master, terminal = os.openpty()
            tty.setraw(master)
            srv.put("/connection/serial", {"port": os.ttyname(terminal),
                                           "baud_rate": BAUD_RATE})
        srv.record(MODELS[loop])

        stop = ctx.Event()
        mine, theirs = ctx.Pipe(duplex=False)
        if kind == "udp":
            sender = ctx.Process(target=send_udp, daemon=True,
                                 args=(sock, ("127.0.0.1", receiver), bursts, stop, theirs))
        else:
            sender = ctx.Process(target=send_serial, daemon=True,
                                 args=(master, stream.data, stop, theirs))
        t0 = time.monotonic()
        sender.start()
        clears, seconds = opts["clears"], opts["seconds"]
        for k in range(clears):
            delay = t0 + (k + 0.5) * seconds / clears - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            res["clears"] += srv.clear() == 200
        delay = t0 + seconds - time.monotonic()
        time.sleep(max(delay, 0.05))
        stop.set()
        took = time.monotonic() - t0
        if mine.poll(30):
            res["sent"] = mine.recv()
        sender.join(10)
        res["rate"] = res["sent"] / took / 1e6

        if kind == "udp":
            deadline = time.monotonic() + 30
            while proc_udp(receiver)[0] > 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            res["drops"] = proc_udp(receiver)[1] - drops0
        srv.wait_still()
        srv.put("/acq/output")
        for p in busy:
            p.kill()
        srv.close()

        judge = Judge(stream, loop == "umbrix", opts["examples"])
        judge.acquisition(srv.path)
        res.update(events=judge.events, bad=judge.bad, tails=judge.tails,
                   examples=judge.described)
        return res
    finally:
        if sender is not None and sender.is_alive():
            sender.kill()
            sender.join()
        for p in busy:
            p.kill()
            p.wait()
        if srv is not None:
            srv.close()
            srv.remove()
        if sock is not None:
            sock.close()
        for fd in (master, terminal):
            if fd is not None:
                os.close(fd)


def main():
    before = arg("BEFORE", None)
    after = arg("AFTER", os.path.join(HERE, "..", "build", "python"))
    rounds = int(arg("ROUNDS", "3"))
    opts = {"clears": int(arg("CLEARS", "300")), "seconds": float(arg("SECONDS", "5")),
            "busy": int(arg("BUSY", "8")), "size": int(arg("SIZE", "500")),
            "examples": int(arg("EXAMPLES", "2")), "per_call": int(arg("PER_CALL", "1"))}
    assert 1 <= opts["per_call"] <= SEGMENTS
    only = arg("ONLY", ",".join(COMBOS)).split(",")
    unknown = [c for c in only if c not in COMBOS]
    assert not unknown, f"ONLY takes {', '.join(COMBOS)}; not {', '.join(unknown)}"
    variants = [("before", before), ("after", after)] if before else [("after", after)]
    stream = Stream(opts["size"])
    bursts = stream.bursts(opts["per_call"])
    print(f"clears={opts['clears']} over {opts['seconds']}s, packages of {opts['size']} "
          f"bytes ({PER_EVENT} to an Umbrix event), datagrams of {len(HEADER)}+{PAYLOAD} "
          f"bytes, busy={opts['busy']}, cycle of {stream.count} packages")
    for name, module_dir in variants:
        print(f"{name}: {os.path.realpath(module_dir)}")
    print(f"{'round':5} {'variant':7} {'run':14} {'bad':>5} {'events':>10} {'clears':>7} "
          f"{'MB/s':>6} {'kernel drops':>12} {'tails':>6}", flush=True)
    bad = {}
    for r in range(rounds):
        for name, module_dir in variants:
            for combo in only:
                res = run(module_dir, combo, opts, stream, bursts)
                bad.setdefault((combo, name), []).append(res["bad"])
                drops = "-" if res["drops"] is None else str(res["drops"])
                print(f"{r:<5} {name:7} {combo:14} {res['bad']:5} {res['events']:10} "
                      f"{res['clears']:>3}/{opts['clears']:<3} {res['rate']:6.0f} "
                      f"{drops:>12} {res['tails']:6}", flush=True)
                for text in res["examples"]:
                    print(f"      bad: {text}", flush=True)
    print(f"bad events per run ({opts['clears']} clears over {opts['seconds']}s, "
          f"busy={opts['busy']}):")
    for combo in only:
        cells = []
        for name, _ in variants:
            runs = bad.get((combo, name), [])
            cells.append(f"{name} {' '.join(map(str, runs))} (total {sum(runs)})")
        print(f"  {combo:14} " + "   ".join(cells))


if __name__ == "__main__":
    main()
