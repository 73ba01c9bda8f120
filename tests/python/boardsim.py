"""A board on loopback that streams numbered events over UDP, for the recording tests.

Event n (n from 0) is `size` bytes: n in four bytes of six bits each (0x20 + bits),
then a pattern of n, then the stop word FA CE FE ED. No byte before the stop word is
0xE0 or above, so the stop word never appears inside an event. The events are sent
back to back as one stream, cut into datagrams of `payload` bytes, each behind a
16-byte header.

Run as a program it sends, from its own port, `count` events at `rate` events per
second and prints "SENT <events sent completely> <time.monotonic()>" every 20 ms and
at the end. Datagrams go out in bursts of up to 43 per system call (UDP segmentation
offload) where the kernel offers it, so that a Python board keeps up with fast rates.
"""
import argparse
import socket
import struct
import sys
import time

STOP_WORD = bytes.fromhex("facefeed")
DATA_FORMAT = {"model": "vantorv3", "events": "FACEFEED", "answers": "0A0B"}
HEADER = bytes(range(0xF0, 0x100))  # 16 bytes that are never forwarded
_PATTERN = bytes(0x20 + i % 0xC0 for i in range(0xC0 + 70000))
UDP_SEGMENT = 103  # linux/udp.h
GSO_MAX_BYTES = 65000


def event(n, size):
    head = bytes(0x20 + ((n >> (6 * i)) & 0x3F) for i in range(4))
    start = (n * 7) % 0xC0
    return head + _PATTERN[start:start + size - 8] + STOP_WORD


def number(ev):
    return sum((ev[i] - 0x20) << (6 * i) for i in range(4))


class _Sender:
    def __init__(self, sock, target, datagram):
        self.sock, self.target, self.datagram = sock, target, datagram
        self.gso = True
        self.burst = []

    def add(self, data):
        self.burst.append(data)
        if len(self.burst) * self.datagram + self.datagram > GSO_MAX_BYTES:
            self.flush()

    def flush(self):
        if not self.burst:
            return
        if self.gso and len(self.burst) > 1:
            try:
                self.sock.sendmsg([b"".join(self.burst)],
                                  [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("H", self.datagram))],
                                  0, self.target)
                self.burst = []
                return
            except OSError:
                self.gso = False
        for d in self.burst:
            self.sock.sendto(d, self.target)
        self.burst = []


def send(source, target, rate, count, size, payload, out=sys.stdout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind(source)
    sender = _Sender(sock, target, len(HEADER) + payload)
    pending = bytearray()
    sent_events = 0
    start = time.monotonic()
    last_report = 0.0
    while sent_events < count:
        now = time.monotonic()
        due = min(count, int((now - start) * rate) + 1)
        while sent_events < due:
            pending += event(sent_events, size)
            sent_events += 1
            while len(pending) >= payload:
                sender.add(HEADER + bytes(pending[:payload]))
                del pending[:payload]
        if pending and sent_events == count:
            # The last datagram is shorter: it goes alone.
            sender.flush()
            sender.add(HEADER + bytes(pending))
            pending.clear()
        sender.flush()
        # Events still waiting for a full datagram are not sent yet.
        complete = sent_events - (len(pending) + size - 1) // size
        if now - last_report >= 0.02 or sent_events == count:
            out.write(f"SENT {complete} {time.monotonic()}\n")
            out.flush()
            last_report = now
        time.sleep(0.001)
    sock.close()


def send_events(source, target, events, payload=1484):
    """Sends the given events back to back, cut into datagrams of `payload` bytes
    behind the header, from `source` to `target` (a board with events of its own
    kind, for a test that reads them back)."""
    stream = b"".join(events)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(source)
        for start in range(0, len(stream), payload):
            sock.sendto(HEADER + stream[start:start + payload], target)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True, help="the receiver's port")
    p.add_argument("--from-port", type=int, required=True, help="the board's own port")
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--payload", type=int, default=1484)
    a = p.parse_args()
    send(("127.0.0.1", a.from_port), ("127.0.0.1", a.port), a.rate, a.count, a.size, a.payload)


if __name__ == "__main__":
    main()
