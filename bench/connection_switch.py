"""Malformed events recorded when the server switches between two streaming boards.

Two boards on loopback send numbered 1 KiB events (tests/python/boardsim.py's
format) in 1484-byte datagrams, so events span datagrams. The server records while a
client switches it from one board to the other SWITCHES times with PUT
/connection/udp, in four ways:

  fresh           each board starts its stream at an event boundary once it is
                  connected (as a board told to start does), sends 5 whole events and
                  half of a sixth, and is left there
  fresh+clear     the same, with PUT /connection/clear after each switch
  continuous      both boards stream all the time (about 2,000 events/s each, the
                  datagrams cut wherever 1484 bytes end); the server switches every
                  50 ms, so a connection usually ends, and the next begins, in the
                  middle of an event
  continuous+clear  the same, with PUT /connection/clear after each switch

An event is malformed when it is not exactly the event its number names; it is
either joined from the bytes of two events (of two boards), or the end of one event
whose start the server never received. Prints the malformed events per SWITCHES
switches for each way, of both kinds, and the events recorded. In the continuous
ways the first bytes received from a board are the end of an event whose start went
elsewhere (and a clear drops the start of one more): that package is malformed
whatever the server does. When that end is 14 bytes or less before its stop word, the
stop word ends no package (the cutting rule's 16-byte measure) and the end joins the
next event of the same board: then it counts among those holding bytes of two events.

    PYTHONPATH=build/python /usr/bin/python3 bench/connection_switch.py [SWITCHES=100]
"""
import json
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import zodazive_zu  # noqa: E402
import boardsim  # noqa: E402
from benchserver import free_port  # noqa: E402
from recording import (METADATA, call, count_on_disk, free_udp_port, iter_events,  # noqa: E402
                       wait_for_count)

SIZE, PAYLOAD = 1024, 1484
BASES = (0, 8_000_000)  # event numbers of the two boards


def datagrams(first, count, tail=0):
    stream = b"".join(boardsim.event(n, SIZE) for n in range(first, first + count))
    stream += boardsim.event(first + count, SIZE)[:tail]
    return [boardsim.HEADER + stream[i:i + PAYLOAD] for i in range(0, len(stream), PAYLOAD)]


class Streamer:
    """A board that streams events without end to its receiver port."""

    def __init__(self, sock, target, base):
        self.sock, self.target, self.base = sock, target, base
        self.stopping = False
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        # One stream of events cut into datagrams wherever 1484 bytes end, 14
        # datagrams about every 10 ms.
        n = self.base
        pending = b""
        while not self.stopping:
            while len(pending) < 14 * PAYLOAD:
                pending += boardsim.event(n, SIZE)
                n += 1
            for i in range(14):
                self.sock.sendto(boardsim.HEADER + pending[i * PAYLOAD:(i + 1) * PAYLOAD],
                                 self.target)
            pending = pending[14 * PAYLOAD:]
            time.sleep(0.01)

    def stop(self):
        self.stopping = True
        self.thread.join()


def run(way, switches):
    root = tempfile.mkdtemp(prefix="zz-bench-switch-")
    port = free_port()
    server = zodazive_zu.Server(("127.0.0.1", port), root)
    server.start()
    boards = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for b in boards:
        b.bind(("127.0.0.1", 0))
    receivers = [free_udp_port(), free_udp_port()]
    streamers = []
    try:
        def connect(i, clear=True):
            board = f"127.0.0.1:{boards[i].getsockname()[1]}"
            assert call(port, "PUT", "/connection/udp",
                        {"board": board, "receiver": f"127.0.0.1:{receivers[i]}"})[0] == 200
            if clear and "clear" in way:
                assert call(port, "PUT", "/connection/clear")[0] == 200

        connect(0, clear=False)
        assert call(port, "PUT", "/server/data-format", boardsim.DATA_FORMAT)[0] == 200
        assert call(port, "POST", "/acq", {"name": "rec"},
                    json.dumps({"metadata": METADATA}))[0] == 200
        assert call(port, "PUT", "/acq/output", {"name": "rec"})[0] == 200
        path = os.path.join(root, "rec")
        if way.startswith("continuous"):
            streamers = [Streamer(boards[i], ("127.0.0.1", receivers[i]), BASES[i])
                         for i in range(2)]
            for k in range(1, switches + 1):
                time.sleep(0.05)
                connect(k % 2)
            time.sleep(0.05)
            for s in streamers:
                s.stop()
            streamers = []
            time.sleep(0.5)
        else:
            expected = 0
            for k in range(switches + 1):
                i = k % 2
                if k > 0:
                    connect(i)
                for d in datagrams(BASES[i] + 100 * k, 5, tail=512):
                    boards[i].sendto(d, ("127.0.0.1", receivers[i]))
                expected += 5
                wait_for_count(path, expected, timeout=5)
        assert call(port, "PUT", "/acq/output")[0] == 200
        recorded = partial = joined = 0
        for ev in iter_events(path):
            recorded += 1
            n = boardsim.number(ev) if len(ev) >= 4 else -1
            if n >= 0 and ev == boardsim.event(n, SIZE):
                continue
            # The end of one event whose start was not received (its bytes
            # follow the event's pattern, which repeats every 192 numbers), or
            # bytes joined from more than one event.
            if len(ev) < SIZE - 4 and any(boardsim.event(k, SIZE).endswith(ev) for k in range(192)):
                partial += 1
            else:
                joined += 1
        return recorded, partial, joined
    finally:
        for s in streamers:
            s.stop()
        for b in boards:
            b.close()
        server.stop()
        os.system(f"rm -rf '{root}'")


def main():
    args = dict(a.split("=") for a in sys.argv[1:])
    switches = int(args.get("SWITCHES", 100))
    for way in ("fresh", "fresh+clear", "continuous", "continuous+clear"):
        recorded, partial, joined = run(way, switches)
        print(f"{way:17s} {partial + joined:4d} malformed events in {switches} switches: "
              f"{joined} holding bytes of two events, {partial} the end of one event "
              f"({recorded} events recorded)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
