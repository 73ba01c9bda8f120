"""GET /server/debug-info: the processor figures follow what the process did lately."""
import json
import os
import threading
import time

from zodazive_zu import Server

from httpclient import exchange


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


def sampling_threads():
    """How many of this process's threads take the usage readings."""
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().strip() == "zz-usage"
        except OSError:  # the thread ended meanwhile
            pass
    return count


def test_the_background_readings_end_with_the_server(tmp_path, port):
    before = sampling_threads()
    s = Server(("127.0.0.1", port), str(tmp_path))
    for _ in range(2):
        s.start()
        try:
            assert sampling_threads() == before + 1
            process_usage(port)
        finally:
            s.stop()
        assert sampling_threads() == before
