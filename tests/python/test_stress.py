"""Many concurrent clients on every worker-backed route, with and without a
recording: each request gets its own correct answer, none times out, and the
server process survives and stops cleanly.

The server and the fake board run in child processes of their own, so the
clients here never share an interpreter lock with them and a crash shows as
an exit code (with what the server said) instead of taking pytest down.

Under a sanitizer build, preload its runtime (and libstdc++, which the
interpreter does not load early enough for the runtime's interceptors):
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build-asan/python \
    /usr/bin/python3 -m pytest tests/python/test_stress.py
scripts/test runs it so against the ThreadSanitizer build (libtsan.so, build-tsan).
"""
import http.client
import json
import multiprocessing
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zoviveve
from acqfixture import PELICV3_METADATA as METADATA
from conftest import free_port

CLIENTS = int(os.environ.get("ZZ_STRESS_CLIENTS", "32"))
PROCESSES = 8
SECONDS = float(os.environ.get("ZZ_STRESS_SECONDS", "3"))
# READERS clients read the board, READS commands per request: each read has
# 50 ms x READS for its answer, time enough on a loaded machine.
READERS = 8
READS = 20
EVENT_WORD = "facefeed"
ANSWER_WORD = "cafebabe"
DATA_FORMAT = f"/server/data-format?model=pelicv3&events={EVENT_WORD}&answers={ANSWER_WORD}"

# The server logs to its standard output (a file here); it reports on stderr.
SERVER = textwrap.dedent("""
    import sys
    from zodazive_zu import Server
    server = Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
    server.start()
    print("READY", file=sys.stderr, flush=True)
    sys.stdin.read()  # until the test closes it
    server.stop()
    print("STOPPED", file=sys.stderr, flush=True)
""")

# The board answers each read command AD xx <id> <token> (the server writes
# the id into bytes 2 and 3) with AD xx 00 00 <id> <token> 12 34 CAFEBABE,
# ignores every other command, and with a receiver port given
# streams numbered events "EV<number>" + FACEFEED to it until stdin closes;
# then it prints how many it sent.
BOARD = textwrap.dedent("""
    import socket, sys, threading, time
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    print(sock.getsockname()[1], flush=True)
    receiver = int(sys.argv[1])
    done = threading.Event()
    sent = 0

    def answer():
        sock.settimeout(0.1)
        while not done.is_set():
            try:
                data, sender = sock.recvfrom(65536)
            except socket.timeout:
                continue
            if len(data) >= 4 and data[0] == 0xAD:
                sock.sendto(bytes(16) + bytes([0xAD, data[1], 0, 0, data[2], data[3]]) + data[4:] +
                            bytes([0x12, 0x34]) + bytes.fromhex("cafebabe"), sender)

    def stream():
        global sent
        while not done.is_set():
            for _ in range(20):
                event = b"EV%010d" % sent + bytes(range(32, 120)) + bytes.fromhex("facefeed")
                sock.sendto(bytes(16) + event, ("127.0.0.1", receiver))
                sent += 1
            time.sleep(0.005)

    threads = [threading.Thread(target=answer)]
    if receiver:
        threads.append(threading.Thread(target=stream))
    for t in threads:
        t.start()
    sys.stdin.read()
    done.set()
    for t in threads:
        t.join()
    print(sent, flush=True)
""")


def child(script, *args, log=None):
    """A Python child running `script`; it reports on stdout, or on stderr
    when its standard output goes to the file `log`."""
    process = subprocess.Popen(
        [sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
        stdout=log if log else subprocess.PIPE, stderr=subprocess.PIPE if log else None,
        text=True)
    process.reports = process.stderr if log else process.stdout
    return process


def finish(process, timeout=30):
    """Closes the child's stdin; its last report and exit code."""
    process.stdin.close()
    out = process.reports.read()
    process.wait(timeout=timeout)
    lines = out.split()
    return (lines[-1] if lines else ""), process.returncode


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One keep-alive connection; reconnects when the server closes it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def __call__(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                res = self.conn.getresponse()
                return res.status, res.read()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()


def hammer(port, clients, seconds, calls):
    """Runs `calls(number)` in turn from `clients` client threads spread over
    several processes (so they really run at once) for `seconds`, each thread
    on the calls of its client `number`; the wrong answers seen, each as
    (what, status, body)."""
    processes = min(clients, PROCESSES)
    results = multiprocessing.get_context("fork").Queue()
    deadline = time.monotonic() + seconds

    def run(number, wrong):
        client = Client(port)
        mine = calls(number)
        try:
            i = number
            while time.monotonic() < deadline:
                problem = mine[i % len(mine)](client, number, i)
                if problem:
                    wrong.append(problem)
                i += 1
        except Exception as e:  # a dropped connection, a client time-out
            wrong.append(("exception", None, repr(e)))
        finally:
            client.close()

    def process(first):
        wrong = []
        threads = [threading.Thread(target=run, args=(n, wrong))
                   for n in range(first, clients, processes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        results.put(wrong[:20])

    workers = [multiprocessing.get_context("fork").Process(target=process, args=(p,))
               for p in range(processes)]
    for w in workers:
        w.start()
    wrong = []
    for _ in workers:
        wrong += results.get(timeout=seconds + 60)
    for w in workers:
        w.join()
    return wrong


def expect(what, answer, status, body):
    return None if answer == (status, body) else (what, *answer)


@pytest.fixture
def running(tmp_path):
    """(HTTP port, the server process, output root)."""
    port = free_port()
    root = tmp_path / "root"
    root.mkdir()
    with open(tmp_path / "server.log", "w") as log:
        server = child(SERVER, port, root, log=log)
    assert server.reports.readline().strip() == "READY"
    yield port, server, root
    if server.poll() is None:
        # A clean end, also under a sanitizer that reports without aborting.
        assert finish(server) == ("STOPPED", 0)
    else:  # it died: what it said goes with the failure
        said = server.reports.read()
        start = max(0, said.find("ERROR:") - 100)
        print(f"server exit code {server.returncode}:\n{said[start:start + 20000]}")


@pytest.mark.parametrize("recording", [False, True], ids=["idle", "recording"])
def test_every_worker_route_under_concurrent_clients(running, recording):
    port, server, root = running
    receiver = free_udp_port()
    board = child(BOARD, receiver if recording else 0)
    board_port = int(board.reports.readline())
    setup = Client(port)
    connect = f"/connection/udp?board=127.0.0.1:{board_port}&receiver=127.0.0.1:{receiver}"
    assert setup("PUT", connect) == (200, b"null")
    assert setup("PUT", DATA_FORMAT) == (200, b"null")
    assert setup("POST", "/acq?name=a", json.dumps({"metadata": METADATA})) == (200, b"null")
    output = b'{"name":null}'
    if recording:
        assert setup("PUT", "/acq/output?name=a") == (200, b"null")
        output = b'{"name":"a"}'
    info = (
        '{"connected":true,"connection_type":"udp","connection_info":'
        f'{{"board_ip":"127.0.0.1","board_port":{board_port},'
        f'"receiver_ip":"127.0.0.1","receiver_port":{receiver}}}}}'
    ).encode()

    def read(client, number, i):
        # An answer of more than 16 bytes would be event data: the token is 4 bytes.
        tokens = [b"%d%d%02d" % (number % 10, i % 10, k) for k in range(READS)]
        packages = ["ad010000" + t.hex() for t in tokens]
        status, body = client("GET", "/board/raw", json.dumps({"packages": packages}))
        if status != 200:
            return ("read", status, body)
        answers = [bytes.fromhex(a) for a in json.loads(body)["packages"]]
        ok = len(answers) == len(tokens) and all(
            a[:2] == b"\xad\x01" and a[6:-6] == t and a.endswith(bytes.fromhex("1234cafebabe"))
            for a, t in zip(answers, tokens))
        return None if ok else ("read", status, body)

    info_call = lambda c, n, i: expect("info", c("GET", "/connection/info"), 200, info)  # noqa: E731
    write_call = lambda c, n, i: expect(  # noqa: E731
        "write", c("PUT", "/board/raw", '{"packages":["0102"]}'), 200, b"null")
    output_call = lambda c, n, i: expect("output", c("GET", "/acq/output"), 200, output)  # noqa: E731
    list_call = lambda c, n, i: expect(  # noqa: E731
        "list", (c("GET", "/connection/list")[0], b""), 200, b"")
    others = [info_call, write_call, output_call, list_call]
    if recording:
        # Setting the output again restarts the writer on the same acquisition
        # (a new chunk each time, so not too often).
        last_set = [0.0]

        def set_output(client, number, i):
            if time.monotonic() - last_set[0] < 0.25:
                return output_call(client, number, i)
            last_set[0] = time.monotonic()
            return expect("set output", client("PUT", "/acq/output?name=a"), 200, b"null")

        others.append(set_output)

    # First every client on one worker's route at a time, then all routes at
    # once with each client keeping to one of them.
    for call in (output_call, info_call, write_call):
        wrong = hammer(port, CLIENTS, SECONDS / 6, lambda n: [call])
        assert wrong == [], wrong[:5]
    wrong = hammer(port, CLIENTS, SECONDS / 2,
                   lambda n: [read] if n < READERS else [others[n % len(others)]])
    assert wrong == [], wrong[:5]

    # Restarting the packager, clearing and reconnecting (to a receiver port
    # of the system's choice), all at once.
    reconnect = f"/connection/udp?board=127.0.0.1:{board_port}&receiver=127.0.0.1:0"
    restarts = [
        lambda c, n, i: expect("data format", c("PUT", DATA_FORMAT), 200, b"null"),
        lambda c, n, i: expect("clear", c("PUT", "/connection/clear"), 200, b"null"),
        lambda c, n, i: expect("reconnect", c("PUT", reconnect), 200, b"null"),
    ]
    wrong = hammer(port, 8, SECONDS / 2, lambda n: restarts)
    assert wrong == [], wrong[:5]

    assert setup("PUT", "/connection/disconnect") == (200, b"null")
    assert setup("PUT", connect) == (200, b"null")
    assert read(setup, 0, 0) is None
    if recording:
        assert setup("PUT", "/acq/output") == (200, b"null")
    assert setup("GET", "/acq/output") == (200, b'{"name":null}')
    setup.close()
    sent, code = finish(board)
    assert code == 0

    if recording:
        # What was recorded is a subsequence of what was sent, each event whole.
        acq = zoviveve.Acquisition(str(root / "a"))
        numbers = []
        for k in range(len(acq)):
            raw = bytes(acq.raw_event(k)["rawdata"])
            assert raw.startswith(b"EV") and raw.endswith(bytes.fromhex(EVENT_WORD)), k
            assert raw[12:-4] == bytes(range(32, 120)), k
            numbers.append(int(raw[2:12]))
        assert numbers, "nothing was recorded"
        assert all(a < b for a, b in zip(numbers, numbers[1:]))
        assert numbers[-1] < int(sent)

    last, code = finish(server)
    assert (last, code) == ("STOPPED", 0)
