"""The first whole event after a kernel drop: is it recorded? And is an event ever
joined across the gap?

The server runs in a process of its own, started afresh for each run, as in
gap_join.py (whose server script it uses: real-time signals hold and release a
thread, a line on stdin sets a socket's receive buffer). The board is this script:
one event sent slowly (its datagrams 20 ms apart, as a board at a low rate sends,
so that a message ends inside an event), then BURSTS bursts of K numbered boardsim
events of SIZE bytes, the stream cut into datagrams of 16 header bytes + PAYLOAD
bytes. During each burst the UDP reader thread ("zz-udp-reader") is held, so the
kernel keeps what the receive buffer (RCVBUF) holds and drops the rest; the reader
is released 20 ms after the burst, and the next burst follows 80 ms later. Its
first datagram carries the kernel's raised drop count: the reader marks a gap
before it. With SIZE a multiple of PAYLOAD each event begins a datagram, and each
burst's first event is a whole event right after a gap.

Every recorded event is parsed: whole (byte for byte the boardsim event), a tail
(the end of one event alone: gap_join.is_tail) or joined (anything else). Prints per
run the events sent, whole, tails and joined, and in how many of the bursts that
follow a burst with lost events the burst's first event was recorded whole. The
variants run interleaved, ROUNDS times; the yardstick is the variant named first.

    /usr/bin/python3 bench/gap_first_event.py BEFORE=<dir of the old module> \\
        [AFTER=build/python] [ROUNDS=2] [SIZE=2000] [PAYLOAD=1000] [BURSTS=12] \\
        [K=300] [RCVBUF=100000]
"""
import os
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
from gap_join import (HOLD_SIGNAL, RELEASE_SIGNAL, SYS_TGKILL, arg, is_tail,  # noqa: E402
                      start_recording, stop_recording)
from recording import iter_events  # noqa: E402

import ctypes  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)


def run(module_dir, size, payload, bursts, k, rcvbuf):
    out = tempfile.mkdtemp(prefix="zz-first-")
    server, port, board, receiver = start_recording(module_dir, out, rcvbuf)
    try:
        reader = thread_named(server.pid, "zz-udp-reader")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", board))

        def send(data):
            for i in range(0, len(data), payload):
                sock.sendto(boardsim.HEADER + data[i:i + payload], ("127.0.0.1", receiver))
        # The slow start: a message ends inside the first event.
        first = boardsim.event(0, size)
        for i in range(0, len(first) - len(first) % payload, payload):
            send(first[i:i + payload])
            time.sleep(0.02)
        stream = first[len(first) - len(first) % payload:]
        n = 1
        firsts = []
        for _ in range(bursts):
            firsts.append(n)
            for _ in range(k):
                stream += boardsim.event(n, size)
                n += 1
            cut = len(stream) - len(stream) % payload
            data, stream = stream[:cut], stream[cut:]
            LIBC.syscall(SYS_TGKILL, server.pid, reader, int(HOLD_SIGNAL))
            time.sleep(0.005)
            send(data)
            time.sleep(0.02)
            LIBC.syscall(SYS_TGKILL, server.pid, reader, int(RELEASE_SIGNAL))
            time.sleep(0.08)
        sock.close()
        path = stop_recording(port, out)
        whole, tails, joined = set(), 0, 0
        for ev in iter_events(path):
            number = boardsim.number(ev) if len(ev) >= 4 else -1
            if len(ev) == size and ev == boardsim.event(number, size):
                whole.add(number)
            elif is_tail(ev, size):
                tails += 1
            else:
                joined += 1
        after_loss = [b for b in range(1, bursts)
                      if any(e not in whole for e in range(firsts[b - 1], firsts[b]))]
        kept = [b for b in after_loss if firsts[b] in whole]
        return {"sent": n, "whole": len(whole), "tails": tails, "joined": joined,
                "after_loss": len(after_loss), "kept": len(kept)}
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(out, ignore_errors=True)


def main():
    before = arg("BEFORE", None)
    after = arg("AFTER", os.path.join(HERE, "..", "build", "python"))
    rounds = int(arg("ROUNDS", "2"))
    size = int(arg("SIZE", "2000"))
    payload = int(arg("PAYLOAD", "1000"))
    bursts = int(arg("BURSTS", "12"))
    k = int(arg("K", "300"))
    rcvbuf = int(arg("RCVBUF", "100000"))
    variants = [("before", before), ("after", after)] if before else [("after", after)]
    print(f"size={size} datagram={payload + 16} bursts={bursts} k={k} rcvbuf={rcvbuf}")
    for r in range(rounds):
        for name, module_dir in variants:
            res = run(module_dir, size, payload, bursts, k, rcvbuf)
            print(f"round {r} {name:6}: sent {res['sent']:>6} whole {res['whole']:>6} "
                  f"tails {res['tails']:>4} joined {res['joined']:>4}; first event of a burst "
                  f"after a loss recorded whole in {res['kept']} of {res['after_loss']}",
                  flush=True)


if __name__ == "__main__":
    main()
