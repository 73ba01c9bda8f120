"""The Umbrix model ("divavir1_evora2") after kernel drops: is the end of a package
that a gap cut ever joined to another event, and is every whole event and package
after a gap kept as sent?

The server runs in a process of its own, started afresh for each run, as in
gap_join.py (whose server script it uses: real-time signals hold and release a
thread, a line on stdin sets a socket's receive buffer). The board is this script:
events of PACKAGES packages of SIZE bytes (the package's event number in the low
nibbles of bytes 3 and 4 and in byte 5, random sample bytes 0x20-0xDF elsewhere, so
that no stop word begins in them, and the stop word FA CE FE ED); the events' numbers
lie 3001 apart, so that no two events join. The stream goes out in BURSTS bursts,
each of K events' worth of datagrams of 16 header bytes + PAYLOAD bytes. During each
burst the UDP reader thread ("zz-udp-reader") is held, so the kernel keeps what the
receive buffer (RCVBUF) holds and drops the rest; the reader is released 20 ms after
the burst, and the next burst follows 80 ms later. It begins where the stream is
taken up again, past the burst's unsent end: the gap ends there, and the reader marks
it before that burst's first datagram. The bursts take turns at three kinds of start:

  near     inside the last package of an event, whose end (the tail) then reads, in
           its own bytes 3-5, the next event's number + 100
  random   anywhere inside a package, the tail's bytes 3-5 being sample bytes
  aligned  at a package's start: there is no tail

Every recorded event is parsed: a run of whole packages of one event, in order; a
tail alone (the end of one package, shorter than it); or joined (anything else).
Prints per run and kind of start: the gaps; the tails recorded alone and those in a
joined event; for "near" the first whole events after the gap recorded as sent; for
"aligned" the first packages after the gap recorded whole, at the head of their run
to the end of their event (the others were dropped or split). The variants run
interleaved, ROUNDS times; the yardstick is the variant named first.

    /usr/bin/python3 bench/umbrix_gaps.py BEFORE=<dir of the old module> \\
        [AFTER=build/python] [ROUNDS=3] [SIZE=500] [PACKAGES=3] [PAYLOAD=1000] \\
        [BURSTS=72] [K=300] [RCVBUF=100000]
"""
import ctypes
import os
import random
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import boardsim  # noqa: E402
from benchserver import thread_named  # noqa: E402
from gap_join import (HOLD_SIGNAL, RELEASE_SIGNAL, SYS_TGKILL, arg,  # noqa: E402
                      start_recording, stop_recording)
from recording import call, iter_events  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)
DATA_FORMAT = {"model": "divavir1_evora2", "events": "FACEFEED", "answers": "0A0B"}
KINDS = ("near", "random", "aligned")
SAMPLE = bytes(0x20 + b % 0xC0 for b in range(256))  # a random byte -> a sample byte


def write_number(p, at, n):
    """Writes `n` where a package beginning `at` bytes into `p` carries its number."""
    p[at + 3] = 0x20 | (n >> 12)
    p[at + 4] = 0x20 | ((n >> 8) & 0x0F)
    p[at + 5] = n & 0xFF


class Stream:
    """The board's packages, made as they are needed."""

    def __init__(self, size, per_event, seed):
        self.size, self.per_event = size, per_event
        self.random = random.Random(seed)
        self.packages = []  # bytearrays, in stream order

    def number(self, g):
        return g // self.per_event * 3001 % 65536

    def package(self, g):
        while len(self.packages) <= g:
            p = bytearray(self.random.randbytes(self.size).translate(SAMPLE))
            write_number(p, 0, self.number(len(self.packages)))
            p[-4:] = boardsim.STOP_WORD
            self.packages.append(p)
        return self.packages[g]

    def bytes(self, start, end):
        out = bytearray()
        at = start
        while at < end:
            g, o = divmod(at, self.size)
            take = min(self.size - o, end - at)
            out += self.package(g)[o:o + take]
            at += take
        return bytes(out)


def run(module_dir, size, per_event, payload, bursts, k, rcvbuf, seed):
    out = tempfile.mkdtemp(prefix="zz-umbrix-")
    server, port, board, receiver = start_recording(module_dir, out, rcvbuf)
    try:
        assert call(port, "PUT", "/server/data-format", DATA_FORMAT)[0] == 200
        reader = thread_named(server.pid, "zz-udp-reader")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", board))
        stream = Stream(size, per_event, seed)
        choose = random.Random(seed + 1)
        event_bytes = size * per_event
        burst_bytes = k * event_bytes
        starts = []  # (kind, package the burst begins in, offset in it)
        at = 0
        for b in range(bursts):
            if b > 0:
                # Past the end of the previous burst, which the kernel drops.
                g = at // size + per_event
                kind = KINDS[b % len(KINDS)]
                if kind == "near":
                    g = (g // per_event + 1) * per_event + per_event - 1
                    o = choose.randrange(1, size - 30)
                    n = stream.number(g + 1)
                    write_number(stream.package(g), o, n + 100 if n < 65436 else n - 100)
                elif kind == "random":
                    o = choose.randrange(1, size - 30)
                else:
                    g += choose.randrange(per_event)
                    o = 0
                starts.append((kind, g, o))
                at = g * size + o
            data = stream.bytes(at, at + burst_bytes)
            at += burst_bytes
            LIBC.syscall(SYS_TGKILL, server.pid, reader, int(HOLD_SIGNAL))
            time.sleep(0.005)
            for i in range(0, len(data), payload):
                sock.sendto(boardsim.HEADER + data[i:i + payload], ("127.0.0.1", receiver))
            time.sleep(0.02)
            LIBC.syscall(SYS_TGKILL, server.pid, reader, int(RELEASE_SIGNAL))
            time.sleep(0.08)
        sock.close()
        path = stop_recording(port, out)
        index = {bytes(p): g for g, p in enumerate(stream.packages)}
        runs, tails, joined = {}, [], []  # runs: first package -> its record's packages
        for ev in iter_events(path):
            if len(ev) % size == 0 and len(ev) > 0:
                gs = [index.get(ev[i:i + size]) for i in range(0, len(ev), size)]
                if (gs[0] is not None and gs == list(range(gs[0], gs[0] + len(gs)))
                        and gs[0] // per_event == gs[-1] // per_event):
                    runs[gs[0]] = len(gs)
                    continue
            if len(ev) < size and any(bytes(stream.packages[g][-len(ev):]) == ev
                                      for _, g, o in starts if o > 0):
                tails.append(ev)
                continue
            joined.append(ev)
        res = {kind: {"gaps": 0, "tails": 0, "tails joined": 0, "kept": 0} for kind in KINDS}
        for kind, g, o in starts:
            r = res[kind]
            r["gaps"] += 1
            tail = bytes(stream.packages[g][o:])
            if o > 0:
                r["tails"] += tail in tails
                r["tails joined"] += any(tail in ev for ev in joined)
            if kind == "near":
                first = (g // per_event + 1) * per_event  # the next event
                r["kept"] += runs.get(first) == per_event
            elif kind == "aligned":
                r["kept"] += runs.get(g) == per_event - g % per_event
        res["joined"] = len(joined)
        return res
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(out, ignore_errors=True)


def main():
    before = arg("BEFORE", None)
    after = arg("AFTER", os.path.join(HERE, "..", "build", "python"))
    rounds = int(arg("ROUNDS", "3"))
    size = int(arg("SIZE", "500"))
    per_event = int(arg("PACKAGES", "3"))
    payload = int(arg("PAYLOAD", "1000"))
    bursts = int(arg("BURSTS", "72"))
    k = int(arg("K", "300"))
    rcvbuf = int(arg("RCVBUF", "100000"))
    variants = [("before", before), ("after", after)] if before else [("after", after)]
    print(f"packages={per_event}x{size} datagram={payload + 16} bursts={bursts} k={k} "
          f"rcvbuf={rcvbuf}")
    for r in range(rounds):
        for name, module_dir in variants:
            res = run(module_dir, size, per_event, payload, bursts, k, rcvbuf, seed=r)
            near, rand, aligned = res["near"], res["random"], res["aligned"]
            print(f"round {r} {name:6}: "
                  f"near: {near['gaps']} gaps, first whole event after the gap recorded as "
                  f"sent {near['kept']}, tails alone {near['tails']}, joined "
                  f"{near['tails joined']}; "
                  f"random: {rand['gaps']} gaps, tails alone {rand['tails']}, joined "
                  f"{rand['tails joined']}; "
                  f"aligned: {aligned['gaps']} gaps, first package kept whole "
                  f"{aligned['kept']}; events joined in all {res['joined']}", flush=True)


if __name__ == "__main__":
    main()
