"""A board on loopback that sends bytes holding no stop word, for the tests and benchmarks
of a stream that the packager cannot cut (a board whose data format was set wrongly).

Every datagram is a 16-byte header and `payload` bytes of 0x11. Datagrams go out in
bursts of up to 43 per system call (UDP segmentation offload) where the kernel offers
it, as fast as the sender can, or at `rate` bytes of payload per second.

Run as a program it sends from its own port for `seconds` and prints
"SENT <payload bytes sent> <seconds taken>" at the end.
"""
import argparse
import socket
import sys
import time

from boardsim import HEADER, _Sender

JUNK_BYTE = 0x11


def flood(sender, datagram, seconds, rate=0.0, burst=43):
    """Sends `datagram` through `sender` (a boardsim._Sender) for `seconds`, `burst`
    datagrams a system call, as fast as it can or at `rate` datagrams per second;
    returns how many it sent."""
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if rate > 0 and sent >= (now - start) * rate:
            time.sleep(0.0005)
            continue
        for _ in range(burst):
            sender.add(datagram)
        sender.flush()
        sent += burst
    return sent


def send(source, target, seconds, rate=0.0, payload=1484, out=sys.stdout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind(source)
    sender = _Sender(sock, target, len(HEADER) + payload)
    datagram = HEADER + bytes([JUNK_BYTE]) * payload
    start = time.monotonic()
    sent = flood(sender, datagram, seconds, rate / payload) * payload
    took = time.monotonic() - start
    out.write(f"SENT {sent} {took}\n")
    out.flush()
    sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True, help="the receiver's port")
    p.add_argument("--from-port", type=int, required=True, help="the board's own port")
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--rate", type=float, default=0.0, help="payload bytes per second; 0: at once")
    p.add_argument("--payload", type=int, default=1484)
    a = p.parse_args()
    send(("127.0.0.1", a.from_port), ("127.0.0.1", a.port), a.seconds, a.rate, a.payload)


if __name__ == "__main__":
    main()
