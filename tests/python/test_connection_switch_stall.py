"""A connection change while a write to a serial board stalls, end to end.

The board behind a pseudo-terminal stops taking bytes while the server writes a
long command to it (GET /board/raw): the write holds the port until its deadline,
twice the bytes' time on the line plus 100 ms, and the reader, which reads under
the same lock, waits as long. The board goes on sending meanwhile; its packages
wait in the port. A switch to a UDP board or a disconnect asked then answers at
once, and so does GET /connection/info; once the write has given up, the
packages that waited are recorded as the old board's events, before the new
board's, and no recorded event holds bytes of both boards."""
import json
import os
import select
import threading
import time
import tty

import pytest

import boardsim
from recording import METADATA, call, free_udp_port, iter_events, wait_for_count

BAUD_RATE = 115200
# 2 x 10 bits x 40,000 bytes / 115,200 Bd + 0.1 s: a write deadline of 7.04 s,
# past the 5 s a request waits for a worker's reply. A pseudo-terminal takes
# about 12 KB before it stops taking more.
COMMAND_BYTES = 40_000
SIZE = 500
OLD = [boardsim.event(n, SIZE) for n in range(8)]
NEW = [boardsim.event(n, SIZE) for n in range(1000, 1010)]


class StalledBoard:
    """A board behind a pseudo-terminal that never reads what the server writes."""

    def __init__(self):
        self.master, self.terminal = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.terminal)

    def send(self, data):
        os.write(self.master, data)

    def wait_for_write(self, timeout=10):
        """Until the server's write has begun: it holds the port from then on."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        assert ready, "the server wrote nothing to the port"

    def close(self):
        os.close(self.master)
        os.close(self.terminal)


@pytest.fixture
def stalled_board():
    b = StalledBoard()
    yield b
    b.close()


def ask_info_every_second(port, until):
    """Asks GET /connection/info once a second until `until` is set; the statuses."""
    statuses = []

    def run():
        due = time.monotonic()
        while not until.is_set():
            statuses.append(call(port, "GET", "/connection/info", timeout=30)[0])
            due += 1
            until.wait(max(0.0, due - time.monotonic()))

    thread = threading.Thread(target=run)
    thread.start()
    return thread, statuses


def label(ev):
    for name, events in (("old", OLD), ("new", NEW)):
        if ev in events:
            return f"{name} {events.index(ev)}"
    head = [f"{name} {i}" for name, events in (("old", OLD), ("new", NEW))
            for i, e in enumerate(events) if ev[:8] == e[:8]]
    tail = [f"{name} {i}" for name, events in (("old", OLD), ("new", NEW))
            for i, e in enumerate(events) if ev.endswith(e[-64:])]
    return f"{len(ev)} bytes: head of {head or '?'}, end of {tail or '?'}"


@pytest.mark.parametrize("change", ["switch", "disconnect"])
def test_a_change_while_a_serial_write_stalls_answers_at_once_and_keeps_the_boards_apart(
        server, tmp_path, stalled_board, change):
    board = stalled_board
    assert call(server, "PUT", "/connection/serial",
                {"port": board.path, "baud_rate": BAUD_RATE})[0] == 200
    assert call(server, "PUT", "/server/data-format", boardsim.DATA_FORMAT)[0] == 200
    assert call(server, "POST", "/acq", {"name": "rec"},
                json.dumps({"metadata": METADATA}))[0] == 200
    assert call(server, "PUT", "/acq/output", {"name": "rec"})[0] == 200
    path = str(tmp_path / "rec")
    board.send(b"".join(OLD[:4]))
    assert wait_for_count(path, 4) == 4

    command = json.dumps({"packages": ["11" * COMMAND_BYTES]})
    raw = threading.Thread(target=call, args=(server, "GET", "/board/raw", None, command))
    raw.start()
    board.wait_for_write()
    # Three whole packages and the head of a fourth wait in the port. The reader
    # pauses 1 ms between reads that find nothing; a change that came within that
    # pause would let it end without the port. Nothing outside tells when it is
    # waiting for the port: half a second is ample.
    board.send(b"".join(OLD[4:7]) + OLD[7][:200])
    time.sleep(0.5)

    done = threading.Event()
    poller, infos = ask_info_every_second(server, done)
    try:
        if change == "switch":
            board_port, receiver = free_udp_port(), free_udp_port()
            answer = call(server, "PUT", "/connection/udp",
                          {"board": f"127.0.0.1:{board_port}", "receiver": f"127.0.0.1:{receiver}"})
        else:
            answer = call(server, "PUT", "/connection/disconnect")
        during = raw.is_alive()
        if change == "switch":
            boardsim.send_events(("127.0.0.1", board_port), ("127.0.0.1", receiver), NEW[:5])
        raw.join(60)
    finally:
        done.set()
        poller.join()
    # The change answers while the write still holds the port, and so does
    # every GET /connection/info meanwhile.
    assert (answer, during, infos and set(infos)) == ((200, b"null"), True, {200}), \
        f"GET /connection/info answered {infos}; the write still stalled at the answer: {during}"

    expected = [f"old {n}" for n in range(7)]
    if change == "switch":
        boardsim.send_events(("127.0.0.1", board_port), ("127.0.0.1", receiver), NEW[5:])
        expected += [f"new {n}" for n in range(10)]
    wait_for_count(path, len(expected))
    status, info = call(server, "GET", "/connection/info")
    assert (status, json.loads(info)["connection_type"]) == \
        (200, "udp" if change == "switch" else None)
    assert call(server, "PUT", "/acq/output")[0] == 200
    recorded = [label(ev) for ev in iter_events(path)]
    assert recorded == expected, f"recorded: {recorded}"
