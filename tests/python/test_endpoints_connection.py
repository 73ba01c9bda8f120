"""The /connection, /board and /server endpoints end to end: the real module,
a real HTTP client and a fake board (a UDP peer on loopback, or a
pseudo-terminal standing in for a serial port)."""
import json
import os
import queue
import random
import select
import socket
import threading
import time
import tty

import pytest

import acqfixture
import recording
from httpclient import request

EVENT_WORD = bytes.fromhex("facefeed")
ANSWER_WORD = bytes.fromhex("cafe")
DATA_FORMAT = "/server/data-format?model=vantorv3&events=FACEFEED&answers=cafe"
NULL = (200, "application/json", b"null")
DISCONNECTED = b'{"connected":false,"connection_type":null,"connection_info":null}'

ERRORS = {
    "Unknown": (0, 500, "unknown error occurred"),
    "InvalidArguments": (1, 400, "invalid arguments"),
    "InvalidConnectionType": (2, 409, "invalid connection type"),
    "ConfigurationFailed": (3, 500, "failed to configure connection"),
    "NoConnection": (4, 409, "there is no connection"),
    "ConnectionFailed": (5, 400, "failed to open a connection"),
    "WorkersNotStarted": (12, 412, "workers were not started"),
    "Timeout": (13, 408, "timed out while waiting for a response"),
}


def error(kind):
    """(status, content type, body) of a RequestError answer."""
    error_id, status, message = ERRORS[kind]
    body = json.dumps({"error_id": error_id, "message": message}, separators=(",", ":")).encode()
    return status, "application/json", body


def rejection(text):
    return 400, "text/plain; charset=utf-8", ("Failed to deserialize query string: " + text).encode()


def call(port, method, path, packages=None, timeout=15):
    headers = {}
    body = None
    if packages is not None:
        body = json.dumps({"packages": packages})
        headers["Content-Type"] = "application/json"
    return request(port, method, path, body, headers, timeout=timeout)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answer_to(command):
    """The fake board's answer: read commands (0xAD, at least 4 bytes) are
    answered with their id in bytes 4 and 5; anything else with an answer
    without id."""
    if len(command) >= 4 and command[0] == 0xAD:
        return bytes([0xAD, command[1], 0, 0, command[2], command[3], 0x12, 0x34]) + ANSWER_WORD
    return bytes([0x55, 0x66]) + ANSWER_WORD


class UdpBoard:
    """A board on loopback: records every datagram and, while `answering`,
    answers it behind a 16-byte header from its own address."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.received = queue.Queue()
        self.answering = True
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.received.put(data)
            if self.answering:
                self.sock.sendto(bytes(16) + answer_to(data), sender)

    def next(self, timeout=5):
        return self.received.get(timeout=timeout)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


class PtyBoard:
    """A board behind a pseudo-terminal; the server opens `path`. The terminal
    end stays open here so the board never sees a hang-up."""

    def __init__(self):
        self.master, self.terminal = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.terminal)
        self.answering = False
        self.received = queue.Queue()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                continue
            self.received.put(data)
            if self.answering:
                os.write(self.master, answer_to(data))

    def read(self, count, timeout=5):
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < count:
            out += self.received.get(timeout=max(0.01, deadline - time.monotonic()))
        return out

    def close(self):
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self.terminal)


@pytest.fixture
def board():
    b = UdpBoard()
    yield b
    b.close()


@pytest.fixture
def pty_board():
    b = PtyBoard()
    yield b
    b.close()


def connect_udp(port, board, receiver_port):
    query = f"board=127.0.0.1:{board.port}&receiver=127.0.0.1:{receiver_port}"
    assert call(port, "PUT", "/connection/udp?" + query) == NULL


def connect_when_free(port, path, timeout=10):
    """PUT `path`, a connect to what a released connection held: its reader lets go of
    it as it ends, which the release does not wait for, and until then the connect
    answers 400 with error id 5."""
    deadline = time.monotonic() + timeout
    while (answer := call(port, "PUT", path)) == error("ConnectionFailed") \
            and time.monotonic() < deadline:
        time.sleep(0.01)
    return answer


def udp_info(board_port, receiver_port):
    return (
        '{"connected":true,"connection_type":"udp","connection_info":'
        f'{{"board_ip":"127.0.0.1","board_port":{board_port},'
        f'"receiver_ip":"127.0.0.1","receiver_port":{receiver_port}}}}}'
    ).encode()


def read_answers(port, packages):
    status, content_type, body = call(port, "GET", "/board/raw", packages)
    assert (status, content_type) == (200, "application/json"), body
    return json.loads(body)["packages"]


def test_udp_board_commands_answers_and_disconnect(server, board):
    receiver = free_udp_port()
    connect_udp(server, board, receiver)
    assert call(server, "GET", "/connection/info") == (200, "application/json", udp_info(board.port, receiver))
    assert call(server, "PUT", DATA_FORMAT) == NULL

    # Writes arrive in order, unchanged, one datagram each.
    board.answering = False
    assert call(server, "PUT", "/board/raw", ["0102", "A0b0C0", ""]) == NULL
    assert [board.next(), board.next(), board.next()] == [b"\x01\x02", b"\xa0\xb0\xc0", b""]
    board.answering = True

    # Read commands get fresh, distinct ids in bytes 2 and 3 (replacing what
    # the client put there), and each answer comes back under its command.
    answers = read_answers(server, ["AD01FFFF00000000", "ad020000"])
    sent = sorted([board.next(), board.next()])
    assert [c[:2] for c in sent] == [b"\xad\x01", b"\xad\x02"]
    assert sent[0][4:] == bytes(4)
    ids = [c[2:4] for c in sent]
    assert ids[0] != ids[1] and bytes(2) not in ids and b"\xff\xff" not in ids
    assert answers == [answer_to(c).hex() for c in sent]

    # Short commands and commands not starting with 0xAD go out unchanged and
    # take an answer without id.
    for command in ["ad01", "0102030405"]:
        assert read_answers(server, [command]) == ["5566cafe"]
        assert board.next() == bytes.fromhex(command)

    assert call(server, "GET", "/board/raw", []) == (200, "application/json", b'{"packages":[]}')
    assert call(server, "PUT", "/board/raw", []) == NULL

    # No answer within 50 ms: 408, and the request gave up after about that.
    board.answering = False
    start = time.monotonic()
    assert call(server, "GET", "/board/raw", ["ad010000"]) == error("Timeout")
    assert time.monotonic() - start < 2
    board.answering = True

    assert call(server, "PUT", "/connection/clear") == NULL
    assert read_answers(server, ["ad030000"])[0].startswith("ad03")

    assert call(server, "PUT", "/connection/disconnect") == NULL
    assert call(server, "GET", "/connection/info") == (200, "application/json", DISCONNECTED)
    assert call(server, "PUT", "/connection/disconnect") == NULL
    assert call(server, "PUT", "/board/raw", ["01"]) == error("NoConnection")
    assert call(server, "GET", "/board/raw", ["01"]) == error("NoConnection")


def test_many_reads_in_one_request_come_back_in_command_order(server, board):
    connect_udp(server, board, free_udp_port())
    assert call(server, "PUT", DATA_FORMAT) == NULL
    commands = [f"ad{i:02x}0000" for i in range(20)]
    answers = read_answers(server, commands)
    assert [a[:4] for a in answers] == [c[:4] for c in commands]
    assert len({a[8:12] for a in answers}) == 20  # distinct ids


def test_udp_connect_failures_keep_the_open_connection(server, board):
    receiver = free_udp_port()
    connect_udp(server, board, receiver)
    assert call(server, "PUT", DATA_FORMAT) == NULL
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        busy = taken.getsockname()[1]
        query = f"board=127.0.0.1:{board.port}&receiver=127.0.0.1:{busy}"
        assert call(server, "PUT", "/connection/udp?" + query) == error("ConnectionFailed")
    query = f"board=localhost:{board.port}&receiver=127.0.0.1:0"
    assert call(server, "PUT", "/connection/udp?" + query) == error("InvalidArguments")
    # Still connected and still delivering the board's data.
    assert call(server, "GET", "/connection/info") == (200, "application/json", udp_info(board.port, receiver))
    assert read_answers(server, ["ad010000"])[0].startswith("ad01")
    # A serial reconfiguration is refused on a UDP connection, which stays open.
    assert call(server, "PUT", "/connection/serial") == error("InvalidConnectionType")
    assert call(server, "PUT", "/connection/d2xx") == error("InvalidConnectionType")
    assert call(server, "GET", "/connection/info")[2] == udp_info(board.port, receiver)


def test_failed_d3xx_connect_keeps_a_recording_udp_connection(server, tmp_path):
    """The D3XX open always fails here, after its 0.8 s of retries; the UDP
    connection and its reader go on recording before, during and after it."""
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    receiver = free_udp_port()
    try:
        query = f"board=127.0.0.1:{board.getsockname()[1]}&receiver=127.0.0.1:{receiver}"
        assert call(server, "PUT", "/connection/udp?" + query) == NULL
        info = call(server, "GET", "/connection/info")
        assert call(server, "PUT", "/server/data-format?model=pelicv3&events=deadbeef&answers=cafe") == NULL
        acqfixture.write_acquisition(str(tmp_path / "rec"), acqfixture.pelic_params(), [])
        assert call(server, "PUT", "/acq/output?name=rec") == NULL

        rng = random.Random(3)
        events = []

        def send():
            # Packages of 16 bytes or less are answers: events are longer.
            event = bytes(rng.randrange(0x80) for _ in range(rng.randrange(20, 200))) + b"\xde\xad\xbe\xef"
            events.append(event)
            board.sendto(bytes(16) + event, ("127.0.0.1", receiver))

        for _ in range(100):
            send()
        answer = {}
        connect = threading.Thread(
            target=lambda: answer.update(d3xx=call(server, "PUT", "/connection/d3xx?serial_number=FT601")))
        connect.start()
        during = 0
        while connect.is_alive():
            send()
            during += 1
            time.sleep(0.002)
        connect.join()
        for _ in range(100):
            send()

        assert answer["d3xx"] == error("ConnectionFailed")
        assert during > 0
        assert call(server, "GET", "/connection/info") == info
        deadline = time.monotonic() + 15
        while True:
            recorded = json.loads(call(server, "GET", "/acq/show?name=rec&len=1")[2])["len"]
            if recorded >= len(events) or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        assert recorded == len(events)
        assert call(server, "PUT", "/acq/output") == NULL
        for i, event in enumerate(events):
            assert call(server, "GET", f"/acq/event?acquisition=rec&index={i}") == \
                (200, "application/octet-stream", event), i
    finally:
        board.close()


class Recording:
    """Records into a new acquisition `rec`: events of random bytes below 0x80 ending
    with the stop word DEADBEEF, checked back one by one through GET /acq/event."""

    def __init__(self, server, tmp_path):
        self.server = server
        self.events = []
        self.rng = random.Random(7)
        assert call(server, "PUT", "/server/data-format?model=pelicv3&events=deadbeef&answers=cafe") == NULL
        acqfixture.write_acquisition(str(tmp_path / "rec"), acqfixture.pelic_params(), [])
        assert call(server, "PUT", "/acq/output?name=rec") == NULL

    def event(self):
        event = bytes(self.rng.randrange(0x80) for _ in range(self.rng.randrange(20, 200))) + b"\xde\xad\xbe\xef"
        self.events.append(event)
        return event

    def wait_recorded(self):
        deadline = time.monotonic() + 15
        while True:
            recorded = json.loads(call(self.server, "GET", "/acq/show?name=rec&len=1")[2])["len"]
            if recorded >= len(self.events) or time.monotonic() > deadline:
                return recorded
            time.sleep(0.02)

    def check(self):
        assert self.wait_recorded() == len(self.events)
        assert call(self.server, "PUT", "/acq/output") == NULL
        for i, event in enumerate(self.events):
            assert call(self.server, "GET", f"/acq/event?acquisition=rec&index={i}") == \
                (200, "application/octet-stream", event), i


def test_udp_connect_to_the_receiver_address_in_use_is_refused_and_the_recording_goes_on(server, tmp_path):
    """PUT /connection/udp with the receiver address of the open connection, while a board
    streams 20,000 events a second into a recording: the new socket cannot be bound, so the
    answer is 400 with error id 5, and the open connection records on without losing an
    event. After PUT /connection/disconnect the same connect succeeds (once the old
    reader has let go of the address)."""
    ports = recording.start_recording(server, "rec")
    board_port, receiver = ports
    connect = f"/connection/udp?board=127.0.0.1:{board_port}&receiver=127.0.0.1:{receiver}"
    info = call(server, "GET", "/connection/info")
    assert info == (200, "application/json", udp_info(board_port, receiver))
    rate, seconds, size = 20_000, 3, 256
    board = recording.Board(ports, rate, rate * seconds, size=size)
    try:
        answers = []
        deadline = time.monotonic() + 30
        while not board.progress and time.monotonic() < deadline:
            time.sleep(0.01)
        # Refused connects while the board streams, about every 50 ms.
        while board.proc.poll() is None and len(answers) < 40:
            answers.append(call(server, "PUT", connect))
            time.sleep(0.05)
        sent = board.wait()
    finally:
        if board.proc.poll() is None:
            board.kill()
    assert sent == rate * seconds
    path = str(tmp_path / "rec")
    assert recording.wait_for_count(path, sent) == sent, "events were lost"
    assert len(answers) >= 10
    assert set(answers) == {error("ConnectionFailed")}
    assert call(server, "GET", "/connection/info") == info
    assert call(server, "PUT", "/acq/output") == NULL
    recording.check_events(path, sent, size, every=97)

    assert call(server, "PUT", "/connection/disconnect") == NULL
    assert connect_when_free(server, connect) == NULL
    assert call(server, "GET", "/connection/info") == info


def test_connection_info_during_a_connect_race_never_fails(server, board):
    """16 clients connect at once, each alternating between two receiver ports, and
    ask GET /connection/info after every connect. A connect replaces the open
    connection (200) or finds its receiver port still held, by the open connection
    or by a copy that a request is still using (400, error id 5); the info always
    describes a connection to the board on one of the two ports and never answers
    500. Once the race is over nothing holds a replaced socket any more."""
    first = free_udp_port()
    second = free_udp_port()
    while second == first:
        second = free_udp_port()
    receivers = [first, second]
    clients, rounds = 16, 12
    connects, infos = [], []
    lock = threading.Lock()

    def client(i):
        for k in range(rounds):
            receiver = receivers[(i + k) % 2]
            connected = call(server, "PUT", f"/connection/udp?board=127.0.0.1:{board.port}&receiver=127.0.0.1:{receiver}")
            info = call(server, "GET", "/connection/info")
            with lock:
                connects.append(connected)
                infos.append(info)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    failed = [info for info in infos if info[0] != 200]
    assert not failed, f"{len(failed)} of {len(infos)} answers to GET /connection/info failed: {failed[0]}"
    assert {info[2] for info in infos} <= {udp_info(board.port, r) for r in receivers}
    assert set(connects) <= {NULL, error("ConnectionFailed")}
    assert NULL in connects

    # A disconnect, replacements back and forth, a disconnect and a connect to the
    # same port: each finds its port free once the reader before has let go of it.
    assert call(server, "PUT", "/connection/disconnect") == NULL
    for receiver in receivers + receivers:
        query = f"board=127.0.0.1:{board.port}&receiver=127.0.0.1:{receiver}"
        assert connect_when_free(server, "/connection/udp?" + query) == NULL
        assert call(server, "GET", "/connection/info")[2] == udp_info(board.port, receiver)
    assert call(server, "PUT", "/connection/disconnect") == NULL
    query = f"board=127.0.0.1:{board.port}&receiver=127.0.0.1:{second}"
    assert connect_when_free(server, "/connection/udp?" + query) == NULL
    # The open connection's own port stays refused.
    assert call(server, "PUT", "/connection/udp?" + query) == error("ConnectionFailed")
    assert call(server, "GET", "/connection/info") == (200, "application/json", udp_info(board.port, second))


def test_serial_connect_to_the_port_in_use_is_refused_and_the_recording_goes_on(server, pty_board, tmp_path):
    """PUT /connection/serial with the port of the open connection (opened for exclusive
    use) answers 400 with error id 5; the open connection keeps its settings and records
    on, an event begun before the refused connect included. After PUT
    /connection/disconnect the same connect succeeds (once the old reader has let go of
    the port)."""
    assert call(server, "PUT", "/connection/serial?port=" + pty_board.path) == NULL
    info = call(server, "GET", "/connection/info")
    rec = Recording(server, tmp_path)
    for _ in range(30):
        os.write(pty_board.master, rec.event())
    assert rec.wait_recorded() == len(rec.events)
    begun = rec.event()
    os.write(pty_board.master, begun[:10])
    again = f"/connection/serial?port={pty_board.path}&baud_rate=57600"
    assert call(server, "PUT", again) == error("ConnectionFailed")
    assert call(server, "GET", "/connection/info") == info
    os.write(pty_board.master, begun[10:])
    for _ in range(30):
        os.write(pty_board.master, rec.event())
    rec.check()

    assert call(server, "PUT", "/connection/disconnect") == NULL
    assert connect_when_free(server, again) == NULL
    info = json.loads(call(server, "GET", "/connection/info")[2])["connection_info"]
    assert info == {"port": pty_board.path, "baud_rate": 57600, "rts_cts": False}


def test_receiver_port_zero_reports_the_port_chosen(server, board):
    assert call(server, "PUT", f"/connection/udp?board=127.0.0.1:{board.port}&receiver=127.0.0.1:0") == NULL
    info = json.loads(call(server, "GET", "/connection/info")[2])["connection_info"]
    assert info["receiver_port"] != 0 and info["board_port"] == board.port


def test_clear_without_data_format_still_empties_what_it_can(server, board):
    connect_udp(server, board, free_udp_port())
    assert call(server, "PUT", "/connection/clear") == error("WorkersNotStarted")
    assert call(server, "PUT", "/connection/clear") == error("WorkersNotStarted")
    # The packager still starts on request afterwards.
    assert call(server, "PUT", DATA_FORMAT) == NULL
    assert call(server, "PUT", "/connection/clear") == NULL


@pytest.mark.parametrize(
    "method, path, packages, expected",
    [
        ("PUT", "/board/raw", ["abc"], error("InvalidArguments")),
        ("PUT", "/board/raw", ["01", "zz"], error("InvalidArguments")),
        ("GET", "/board/raw", ["abc"], error("InvalidArguments")),
        ("GET", "/board/raw", ["zz"], error("InvalidArguments")),
        ("PUT", "/board/raw", ["01"], error("NoConnection")),
        ("GET", "/board/raw", ["01"], error("NoConnection")),
        ("GET", "/board/raw", [], error("NoConnection")),
        ("PUT", "/board/raw", [], NULL),
        ("PUT", "/connection/udp?board=localhost:5&receiver=127.0.0.1:0", None, error("InvalidArguments")),
        ("PUT", "/connection/udp?board=127.0.0.1:5", None, rejection("missing field `receiver`")),
        ("PUT", "/connection/udp", None, rejection("missing field `board`")),
        ("PUT", "/connection/serial", None, error("InvalidConnectionType")),
        ("PUT", "/connection/serial?port=/dev/zz-no-such-port", None, error("ConnectionFailed")),
        ("PUT", "/connection/serial?rts_cts=256", None, rejection("number too large to fit in target type")),
        ("PUT", "/connection/serial?rts_cts=-1", None, rejection("invalid digit found in string")),
        ("PUT", "/connection/serial?baud_rate=", None, rejection("cannot parse integer from empty string")),
        ("PUT", "/connection/serial?baud_rate=1&baud_rate=2", None, rejection("duplicate field `baud_rate`")),
        ("PUT", "/connection/d2xx", None, error("NoConnection")),
        ("PUT", "/connection/d2xx?serial_number=ZZ-NO-SUCH", None, error("ConnectionFailed")),
        ("PUT", "/connection/d2xx?timeouts=", None,
         rejection('invalid type: string "", expected struct D2xxTimeouts')),
        ("PUT", "/connection/d3xx", None, error("NoConnection")),
        ("PUT", "/connection/d3xx?serial_number=X", None, error("ConnectionFailed")),
        ("PUT", "/connection/clear", None, error("NoConnection")),
        ("PUT", "/connection/disconnect", None, NULL),
        ("GET", "/connection/info", None, (200, "application/json", DISCONNECTED)),
        ("PUT", "/server/data-format?model=m&events=abc&answers=", None, error("InvalidArguments")),
        ("PUT", "/server/data-format?model=m&events=0a&answers=zz", None, error("InvalidArguments")),
        ("PUT", "/server/data-format?events=0a&answers=0b", None, rejection("missing field `model`")),
        ("PUT", "/server/data-format?model=any&events=&answers=&extra=1", None, NULL),
    ],
)
def test_answers_without_a_connection(server, method, path, packages, expected):
    assert call(server, method, path, packages) == expected


def test_board_raw_needs_a_json_body(server):
    status, _, body = request(server, "PUT", "/board/raw", '{"packages":[]}', {"Content-Type": "text/plain"},
                              timeout=5)
    assert (status, body) == (415, b"Expected request with `Content-Type: application/json`")


def test_serial_board_over_a_pseudo_terminal(server, pty_board):
    baseline = json.loads(call(server, "GET", "/connection/list")[2])["devices"]
    own = {"Serial": {"port": pty_board.path}}

    def info(baud_rate, rts_cts):
        return (
            '{"connected":true,"connection_type":"serial","connection_info":'
            f'{{"port":"{pty_board.path}","baud_rate":{baud_rate},"rts_cts":{str(rts_cts).lower()}}}}}'
        ).encode()

    assert call(server, "PUT", "/connection/serial?port=" + pty_board.path) == NULL
    assert call(server, "GET", "/connection/info") == (200, "application/json", info(115200, False))
    status, content_type, body = call(server, "GET", "/connection/list")
    assert (status, content_type) == (200, "application/json")
    assert json.loads(body)["devices"] == baseline + [own]

    # Reconfiguring without a port: baud rate, time-out, flow control.
    assert call(server, "PUT", "/connection/serial?baud_rate=9600&timeout_ms=0&rts_cts=1") == NULL
    assert call(server, "GET", "/connection/info")[2] == info(9600, True)
    assert call(server, "PUT", "/connection/serial?rts_cts=2") == NULL
    assert call(server, "PUT", "/connection/serial") == NULL
    assert call(server, "GET", "/connection/info")[2] == info(9600, False)
    # A refused baud rate answers 500 and skips the flow-control setting.
    assert call(server, "PUT", "/connection/serial?baud_rate=0&rts_cts=1") == error("ConfigurationFailed")
    assert call(server, "GET", "/connection/info")[2] == info(9600, False)
    # A port that cannot be opened leaves the open one in place.
    assert call(server, "PUT", "/connection/serial?port=/dev/zz-no-such-port") == error("ConnectionFailed")
    assert call(server, "GET", "/connection/info")[2] == info(9600, False)

    assert call(server, "PUT", DATA_FORMAT) == NULL
    assert call(server, "PUT", "/board/raw", ["0102", "0304"]) == NULL
    assert pty_board.read(4) == b"\x01\x02\x03\x04"

    pty_board.answering = True
    answers = read_answers(server, ["ad07ffff0000"])
    command = pty_board.read(6)
    assert command[:2] == b"\xad\x07" and command[2:4] != b"\xff\xff"
    assert answers == [answer_to(command).hex()]

    assert call(server, "PUT", "/connection/clear") == NULL
    assert call(server, "PUT", "/connection/disconnect") == NULL
    assert call(server, "GET", "/connection/info")[2] == DISCONNECTED
    assert json.loads(call(server, "GET", "/connection/list")[2])["devices"] == baseline


def test_serial_connect_with_baud_rate_and_settings(server, pty_board):
    query = f"port={pty_board.path}&baud_rate=57600&rts_cts=1"
    assert call(server, "PUT", "/connection/serial?" + query) == NULL
    info = json.loads(call(server, "GET", "/connection/info")[2])["connection_info"]
    assert info == {"port": pty_board.path, "baud_rate": 57600, "rts_cts": True}


def test_device_list_and_debug_info(server, board, tmp_path):
    status, content_type, body = call(server, "GET", "/connection/list")
    assert (status, content_type) == (200, "application/json")
    devices = json.loads(body)["devices"]
    assert all(len(d) == 1 and next(iter(d)) in ("Serial", "D2xx") for d in devices)
    connect_udp(server, board, free_udp_port())
    assert json.loads(call(server, "GET", "/connection/list")[2])["devices"] == devices

    status, content_type, body = call(server, "GET", "/server/debug-info")
    assert (status, content_type) == (200, "application/json")
    info = json.loads(body)
    assert list(info) == ["system", "disk_usage", "working_dir"]
    assert info["disk_usage"] == 0 and info["working_dir"] == os.path.realpath(tmp_path)
    assert call(server, "PUT", "/server/debug-info")[0] == 405


def test_requests_after_shutdown_still_get_an_answer(server, board):
    connect_udp(server, board, free_udp_port())
    assert call(server, "PUT", "/server/shutdown") == (200, None, b"")
    start = time.monotonic()
    assert call(server, "PUT", "/board/raw", ["01"]) == error("Timeout")
    assert time.monotonic() - start >= 4
    # The HTTP server itself goes on serving.
    assert call(server, "GET", "/the/route/does/not/matter")[0] == 404
