"""A switch to a UDP board, or a disconnect, while a write to a serial board stalls:
does the request answer at once, does GET /connection/info go on answering, and does
any recorded event join bytes of the old board to bytes of the new one?

The server runs in a process of its own, started afresh for each run (benchserver's
server script, as in clear_under_load.py), connected to a serial board: the master end
of a pseudo-terminal in raw mode, at BAUD Bd, which this script plays. Each run:

  1. The old board sends LEAD packages of SIZE bytes (whole events of three), and the
     recording holds them.
  2. GET /board/raw (PUT with WRITE=PUT) with one command of BYTES bytes. The board
     never reads what the server writes: the terminal takes about 12 KB and the write
     then waits for room until its deadline, twice the bytes' time on the line plus
     100 ms (17.5 s for 100 kB at 115200 Bd), holding the port; the reader, which
     reads under the same lock, waits as long. The stall begins when the first bytes
     of the command come out of the terminal.
  3. As the stall begins the old board sends 3 whole packages and the first 200 bytes
     of a fourth (never finished); they wait in the port.
  4. At least a second later, half a second after a GET /connection/info (the reader
     then waits for the port: between reads that find nothing it pauses 1 ms, and a
     change within that pause lets it end at once):
     switch      PUT /connection/udp to a board that then streams one package to a
                 datagram, RATE packages/s, until one of them is recorded and the
                 stall is over, and for a second after that
     disconnect  PUT /connection/disconnect
  GET /connection/info goes out once a second from before the command to the end.

Packages: the event number as the Umbrix board carries it (low nibbles of bytes 3 and
4, byte 5; events' numbers 1536 apart, so that no two events join), the package's
serial in bytes 6-9 and again before the stop word FA CE FE ED; every byte but the
stop word lies in 0x20-0x67 for the old board and in 0x80-0xC7 for the new one, so
that an event that holds bytes of both boards is told by its bytes. Answer stop word
0A 0B. Each run is one loop of the packager:

  default  model "vantorv3": each package is an event of its own
  umbrix   model "divavir1_evora2": the packages of an event are joined into one

Prints per run the change's status and seconds; GET /connection/info's answers
(statuses other than 200 counted) and its slowest; the stall (the /board/raw request's
seconds); for a switch, the seconds from the request until the first of the new
board's events was on disk; the recorded events holding bytes of both boards
("mixed"); the old board's 3 late packages found in the recording, and whether before
the new board's first event; the bytes that WARN lines counted as dropped incomplete
packages; the new board's packages not recorded whole (sent, less those in events of
its bytes alone); the old board's bytes that WARN lines counted as read after a later
connection could wait no longer ("cut"). Then the figures per combination of every
variant. The variants run interleaved, ROUNDS times (for each round, for each variant,
each combination); the yardstick is the variant named first (the module before the
change). ONLY picks combinations, e.g. ONLY=default-switch,umbrix-disconnect. A RATE
of tens of thousands makes the new board send more during the stall than the data
queue holds (64 MiB).

    /usr/bin/python3 bench/switch_during_stall.py BEFORE=<dir of the old module> \\
        [AFTER=build/python] [ROUNDS=3] [BYTES=100000] [BAUD=115200] [SIZE=500] \\
        [LEAD=30] [RATE=200] [WRITE=GET] \\
        [ONLY=default-switch,default-disconnect,umbrix-switch,umbrix-disconnect]
"""
import functools
import json
import math
import os
import re
import select
import socket
import struct
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import boardsim  # noqa: E402
from clear_under_load import MODELS, STOP, Server  # noqa: E402
from gap_join import arg  # noqa: E402
from recording import call, count_on_disk, free_udp_port, iter_events  # noqa: E402

COMBOS = ("default-switch", "default-disconnect", "umbrix-switch", "umbrix-disconnect")
PER_EVENT = 3
LATE, PARTIAL = 3, 200  # whole packages and head bytes the old board sends during the stall
BASES = (0x20, 0x80)  # old board, new board: bytes base .. base + SPAN - 1
SPAN = 0x48


@functools.lru_cache(maxsize=None)
def body(board, phase, size):
    """The bytes of `board`'s packages whose number is `phase` modulo SPAN."""
    base = BASES[board]
    return bytes(base + (phase * 7 + i) % SPAN for i in range(size))


def package(board, k, size):
    """Package `k` of `board` (0 old, 1 new)."""
    base = BASES[board]
    p = bytearray(body(board, k % SPAN, size))
    hi = (6 * (k // PER_EVENT) + 128 * board) % 256
    p[3], p[4], p[5] = base | (hi >> 4), base | (hi & 0x0F), base + 0x21
    digits = bytes(base + k // SPAN ** e % SPAN for e in (3, 2, 1, 0))
    p[6:10] = p[size - 8:size - 4] = digits
    p[size - 4:] = STOP
    return bytes(p)


RANGES = tuple(bytes(range(base, base + SPAN)) for base in BASES)


def boards_in(ev):
    """Which boards' bytes the event holds: a set of 0 and 1."""
    return {board for board, r in enumerate(RANGES) if len(ev.translate(None, r)) < len(ev)}


def events_from(path, start):
    """The events of chunk 0 of the recording at `path` from number `start` on."""
    try:
        with open(os.path.join(path, "0.idx"), "rb") as f:
            f.seek(8 * start)
            idx = f.read()
        with open(os.path.join(path, "0.bin"), "rb") as f:
            for k in range(len(idx) // 8):
                offset, length = struct.unpack_from("<II", idx, 8 * k)
                f.seek(offset)
                yield f.read(length)
    except FileNotFoundError:
        return


class Every:
    """Calls `fn` once a second on a thread of its own until stopped; its results."""

    def __init__(self, fn):
        self.fn, self.results = fn, []
        self.stopping = threading.Event()
        self.start = time.monotonic()  # a call is due then and every whole second after
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        due = self.start
        while not self.stopping.is_set():
            self.results.append(self.fn())
            due += 1
            self.stopping.wait(max(0.0, due - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.results


def timed(fn):
    start = time.monotonic()
    try:
        return fn(), time.monotonic() - start
    except OSError as e:
        return (type(e).__name__, None), time.monotonic() - start


def stream_udp(sock, target, size, rate, stop, sent):
    """The new board: one package to a datagram, `rate` a second, until `stop`;
    counts them in sent["new"]."""
    start = time.monotonic()
    while not stop.is_set():
        sock.sendto(boardsim.HEADER + package(1, sent["new"], size), target)
        sent["new"] += 1
        stop.wait(max(0.0, start + sent["new"] / rate - time.monotonic()))


def dropped_incomplete(log, text="incomplete"):
    """The bytes WARN lines counted as dropped incomplete packages (or as `text`)."""
    total = 0
    for line in log:
        if " WARN " in line and text in line:
            m = re.search(r"\bbytes=(\d+)", line)
            total += int(m.group(1)) if m else 0
    return total


def run(module_dir, combo, opts):
    loop, action = combo.split("-")
    size = opts["size"]
    old = [package(0, k, size) for k in range(opts["lead"] + LATE + 1)]
    late = old[opts["lead"]:opts["lead"] + LATE]
    res = {"status": None, "seconds": None, "effect": None}
    sent = {"new": 0}
    srv = master = terminal = sock = infos = raw_thread = streamer = None
    stop = threading.Event()
    try:
        srv = Server(module_dir)
        master, terminal = os.openpty()
        tty.setraw(master)
        srv.put("/connection/serial", {"port": os.ttyname(terminal), "baud_rate": opts["baud"]})
        srv.record(MODELS[loop])
        os.write(master, b"".join(old[:opts["lead"]]))
        lead_events = opts["lead"] // (PER_EVENT if loop == "umbrix" else 1)
        deadline = time.monotonic() + 30
        while count_on_disk(srv.path) < lead_events and time.monotonic() < deadline:
            time.sleep(0.02)
        assert count_on_disk(srv.path) == lead_events, "the packages before the stall are missing"

        infos = Every(lambda: timed(lambda: call(srv.port, "GET", "/connection/info", timeout=60)))
        command = json.dumps({"packages": ["11" * opts["bytes"]]})
        raw = {}

        def read_raw():
            raw["answer"], raw["seconds"] = timed(
                lambda: call(srv.port, opts["write"], "/board/raw", None, command, timeout=120))

        raw_thread = threading.Thread(target=read_raw, daemon=True)
        raw_thread.start()
        ready, _, _ = select.select([master], [], [], 30)
        assert ready, "the server wrote nothing to the port"
        stalled = time.monotonic()
        os.write(master, b"".join(late) + old[-1][:PARTIAL])
        # The reader pauses 1 ms between reads that find nothing: a change within
        # that pause lets it end without waiting for the port. A second later it
        # waits for the port. The change goes out between two info requests.
        k = math.ceil(stalled + 0.5 - infos.start)
        time.sleep(max(0.0, infos.start + k + 0.5 - time.monotonic()))

        if action == "switch":
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", 0))
            receiver = free_udp_port()
            query = {"board": f"127.0.0.1:{sock.getsockname()[1]}",
                     "receiver": f"127.0.0.1:{receiver}"}
            asked = time.monotonic()
            (res["status"], _), res["seconds"] = timed(
                lambda: call(srv.port, "PUT", "/connection/udp", query, timeout=60))
            target = ("127.0.0.1", receiver)
            streamer = threading.Thread(target=stream_udp, daemon=True,
                                        args=(sock, target, size, opts["rate"], stop, sent))
            streamer.start()
            seen, deadline = 0, asked + 60
            while res["effect"] is None and time.monotonic() < deadline:
                for ev in events_from(srv.path, seen):
                    seen += 1
                    if 1 in boards_in(ev) and res["effect"] is None:
                        res["effect"] = time.monotonic() - asked
                time.sleep(0.02)
        else:
            (res["status"], _), res["seconds"] = timed(
                lambda: call(srv.port, "PUT", "/connection/disconnect", timeout=60))
        raw_thread.join(120)
        res["stall"] = raw.get("seconds")
        if streamer is not None:
            stop.wait(1)  # the new board's packages after the old board's late bytes
        stop.set()
        if streamer is not None:
            streamer.join()
        srv.wait_still()
        res["infos"] = infos.stop()
        srv.put("/acq/output")
        srv.close()

        events = list(iter_events(srv.path))
        res["events"] = len(events)
        res["mixed"] = sum(boards_in(ev) == {0, 1} for ev in events)
        alone = [ev for ev in events if boards_in(ev) == {1}]
        res["new_lost"] = sent["new"] - sum(len(ev) // size for ev in alone)
        first_new = next((i for i, ev in enumerate(events) if 1 in boards_in(ev)), len(events))
        found = [next((i for i, ev in enumerate(events) if p in ev), None) for p in late]
        res["late"] = sum(i is not None for i in found)
        res["late_first"] = all(i is not None and i < first_new for i in found)
        res["dropped"] = dropped_incomplete(srv.log)
        res["cut"] = dropped_incomplete(srv.log, "after its connection had ended")
        return res
    finally:
        stop.set()
        if infos is not None:
            infos.stop()
        if srv is not None:
            srv.close()
            srv.remove()
        if sock is not None:
            sock.close()
        for fd in (master, terminal):
            if fd is not None:
                os.close(fd)


def seconds(s):
    return "-" if s is None else f"{s:.1f}"


def main():
    before = arg("BEFORE", None)
    after = arg("AFTER", os.path.join(HERE, "..", "build", "python"))
    rounds = int(arg("ROUNDS", "3"))
    opts = {"bytes": int(arg("BYTES", "100000")), "baud": int(arg("BAUD", "115200")),
            "size": int(arg("SIZE", "500")), "lead": int(arg("LEAD", "30")),
            "rate": float(arg("RATE", "200")), "write": arg("WRITE", "GET")}
    assert opts["size"] > PARTIAL + 16 and opts["lead"] % PER_EVENT == 0
    only = arg("ONLY", ",".join(COMBOS)).split(",")
    unknown = [c for c in only if c not in COMBOS]
    assert not unknown, f"ONLY takes {', '.join(COMBOS)}; not {', '.join(unknown)}"
    variants = [("before", before), ("after", after)] if before else [("after", after)]
    deadline = 0.1 + 20 * opts["bytes"] / opts["baud"]
    print(f"{opts['write']} /board/raw: a command of {opts['bytes']} bytes at {opts['baud']} "
          f"Bd (write deadline {deadline:.1f}s), packages of {opts['size']} bytes "
          f"({PER_EVENT} to an Umbrix event), {opts['lead']} before the stall, {LATE} and "
          f"{PARTIAL} bytes during it; the new board {opts['rate']:.0f} packages/s")
    for name, module_dir in variants:
        print(f"{name}: {os.path.realpath(module_dir)}")
    print(f"{'round':5} {'variant':7} {'run':18} {'status':>6} {'s':>5} {'info !200':>9} "
          f"{'slowest':>7} {'stall':>5} {'effect':>6} {'mixed':>5} {'late':>9} {'dropped':>7} "
          f"{'new lost':>8} {'cut':>5}",
          flush=True)
    rows = {}
    for r in range(rounds):
        for name, module_dir in variants:
            for combo in only:
                res = run(module_dir, combo, opts)
                rows.setdefault((combo, name), []).append(res)
                bad = [s for (s, _), _ in res["infos"] if s != 200]
                slowest = max((t for _, t in res["infos"]), default=None)
                late = f"{res['late']}/{LATE} " + ("first" if res["late_first"] else "later")
                print(f"{r:<5} {name:7} {combo:18} {str(res['status']):>6} "
                      f"{seconds(res['seconds']):>5} {len(bad):>3}/{len(res['infos']):<5} "
                      f"{seconds(slowest):>7} {seconds(res['stall']):>5} "
                      f"{seconds(res['effect']):>6} {res['mixed']:5} {late:>9} "
                      f"{res['dropped']:7} {res['new_lost']:8} {res['cut']:5}", flush=True)
    print("per combination: the change's status (seconds), info answers other than 200, "
          "mixed events, runs whose late packages came first, the new board's packages lost")
    for combo in only:
        for name, _ in variants:
            runs = rows.get((combo, name), [])
            changes = " ".join(f"{x['status']}({seconds(x['seconds'])})" for x in runs)
            bad = sum(s != 200 for x in runs for (s, _), _ in x["infos"])
            mixed = sum(x["mixed"] for x in runs)
            first = sum(x["late"] == LATE and x["late_first"] for x in runs)
            lost = sum(x["new_lost"] for x in runs)
            print(f"  {combo:18} {name:7} {changes}   info !200 {bad}   mixed {mixed}   "
                  f"late first {first}/{len(runs)}   new lost {lost}")


if __name__ == "__main__":
    main()
