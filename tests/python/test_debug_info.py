"""GET /server/debug-info: each answer measures the processor figures over a
pause of its own, taken on the blocking pool, and nothing runs for it between
requests."""
import http.client
import json
import os
import select
import threading
import time

import acqfixture
from conftest import running_server
from httpclient import exchange
from zodazive_zu import Server

# The pause between the two readings of the processor counters.
PAUSE = 0.2


def process_usage(port):
    res, body = exchange(port, "GET", "/server/debug-info", timeout=15)
    assert res.status == 200, body
    return json.loads(body)["system"]["process"]["cpu_usage"]


class Spinner:
    """A thread of this process (which hosts the server) kept busy until stopped."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.spin)

    def spin(self):
        n = 0
        while not self.stop.is_set():
            n += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def test_process_usage_is_measured_over_the_last_moments(server):
    # The phases are the scenario itself: each lasts several times the ~200 ms
    # window, so an answer measured over the last moments sees one phase only.
    process_usage(server)
    with Spinner():
        time.sleep(1.5)
    time.sleep(1.0)
    # Busy, then idle: the answer sees the idle part, and so does the next one
    # right after it.
    idle = [process_usage(server), process_usage(server)]
    with Spinner():
        time.sleep(0.8)
        busy = process_usage(server)
    time.sleep(0.8)
    idle.append(process_usage(server))
    # One busy thread is 100 / (number of processors) percent of the machine:
    # 12.5 on 8, less while other programs share the processors.
    assert busy > 1.0, (busy, idle)
    assert max(idle) < busy / 4, (busy, idle)


def thread_names():
    """{thread id: name} of this process, which hosts the server."""
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except OSError:  # the thread ended meanwhile
            pass
    return names


def added(before, after):
    return sorted(after[tid] for tid in after.keys() - before.keys())


def test_no_thread_runs_for_it_between_requests(tmp_path, port):
    s = Server(("127.0.0.1", port), str(tmp_path))
    # The first start of the process sets up the logging and the interrupt
    # watch, whose threads live as long as the process; the server's runtime
    # threads come with the Server object.
    s.start()
    s.stop()
    before = thread_names()
    s.start()
    try:
        started = thread_names()
        assert added(before, started) == []
        process_usage(port)
        # The request has its answer: whatever ran for it has ended or gone
        # back to where it came from.
        assert added(started, thread_names()) == []
    finally:
        s.stop()


def test_each_answer_takes_its_own_pause(server):
    for _ in range(2):
        asked = time.monotonic()
        process_usage(server)
        assert time.monotonic() - asked >= PAUSE


def connect(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.connect()
    return conn


def test_its_http_thread_answers_other_requests_meanwhile(server):
    slow = connect(server)
    # Connections are dealt to the HTTP threads in turn: of as many opened
    # right after `slow` as there are HTTP threads, one shares its thread.
    # There is one per processor, at least 2; a thread that has not run yet
    # does not bear its name.
    named = sum(name == "zz-http" for name in thread_names().values())
    http_threads = max(2, os.cpu_count() or 1, named)
    neighbours = [connect(server) for _ in range(http_threads)]
    asked = time.monotonic()
    slow.request("GET", "/server/debug-info")
    for conn in neighbours:
        conn.request("GET", "/connection/info")
    for conn in neighbours:
        res = conn.getresponse()
        assert (res.status, json.loads(res.read())["connected"]) == (200, False)
    # Every neighbour has its answer while the snapshot is still in its pause.
    assert select.select([slow.sock], [], [], 0)[0] == []
    res = slow.getresponse()
    assert res.status == 200
    assert "process" in json.loads(res.read())["system"]
    assert time.monotonic() - asked >= PAUSE
    for conn in [slow] + neighbours:
        conn.close()


def test_a_crowd_of_them_holds_up_no_file_route(tmp_path, port):
    # Each request holds a thread of the blocking pool for its pause; a file
    # route needs one too. Twice as many requests as the pool keeps when idle.
    root = tmp_path / "root"
    root.mkdir()
    acqfixture.write_acquisition(str(root / "run"), {"model": "pelicv3", "channels": 1, "windows": 4,
                                                     "samples": 2}, [[b"\x00\x01\x02\x03"]])
    with running_server(port, root):
        conn = connect(port)
        conn.request("GET", "/acq/event?acquisition=run&index=0")  # the route's first use
        res = conn.getresponse()
        assert res.status == 200, res.read()
        res.read()
        started = thread_names()
        crowd = [connect(port) for _ in range(16)]
        for c in crowd:
            c.request("GET", "/server/debug-info")
        conn.request("GET", "/acq/event?acquisition=run&index=0")
        res = conn.getresponse()
        assert res.status == 200, res.read()
        res.read()
        # The event came while every snapshot is still in its pause.
        answered = select.select([c.sock for c in crowd], [], [], 0)[0]
        assert answered == [], f"{len(answered)} of {len(crowd)} answered first"
        for c in crowd:
            res = c.getresponse()
            assert res.status == 200
            assert "process" in json.loads(res.read())["system"]
            c.close()
        conn.close()
        # The pool is back to its idle size once the threads started for the
        # crowd have been idle for a while (which of them end is open).
        def count():
            return sorted(thread_names().values())

        deadline = time.monotonic() + 30
        while count() != sorted(started.values()) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert count() == sorted(started.values())
