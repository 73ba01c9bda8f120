"""Recording end to end under stress: a fake board streaming numbered events over UDP
(boardsim.py, its own process) into a real server, events checked on disk."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

from zodazive_zu import Server

import boardsim
from conftest import free_port
from recording import (Board, JunkBoard, call, check_events, count_on_disk, iter_events,
                       start_recording, wait_for_count, wait_for_line, METADATA)


def test_recording_loses_nothing_while_clients_post_large_metadata(tmp_path):
    # Large metadata bodies keep every HTTP thread busy parsing for a second or
    # more; the board's stream must go on being read and written meanwhile.
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path))
    server.start()
    try:
        ports = start_recording(port, "rec")
        big = json.dumps({"metadata": METADATA.replace(
            "registers: {}", "  note: \"" + "x" * 5_000_000 + "\"\nregisters: {}")})
        rate, seconds = 30_000, 3
        board = Board(ports, rate, rate * seconds)
        answers = []

        def post(i):
            answers.append(call(port, "POST", "/acq", {"name": f"big{i}"}, big, timeout=120)[0])

        time.sleep(0.3)
        clients = [threading.Thread(target=post, args=(i,)) for i in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        sent = board.wait()
        assert answers == [200] * 8
        assert sent == rate * seconds
        path = str(tmp_path / "rec")
        assert wait_for_count(path, sent) == sent, "events were lost"
        assert call(port, "PUT", "/acq/output")[0] == 200
        check_events(path, sent, 1024, every=97)
    finally:
        server.stop()


def test_output_switches_while_recording_lose_no_event(tmp_path):
    # 50,000 events a second while PUT /acq/output switches between two
    # acquisitions about every 20 ms: every event is in exactly one of them, each
    # acquisition in stream order, and every switch answers at once.
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path))
    server.start()
    try:
        ports = start_recording(port, "a")
        assert call(port, "POST", "/acq", {"name": "b"}, json.dumps({"metadata": METADATA}))[0] == 200
        rate, seconds, size = 50_000, 3, 128
        board = Board(ports, rate, rate * seconds, size=size)
        switches, slowest = 0, 0.0
        while board.proc.poll() is None:
            started = time.monotonic()
            assert call(port, "PUT", "/acq/output", {"name": "ab"[(switches + 1) % 2]})[0] == 200
            slowest = max(slowest, time.monotonic() - started)
            switches += 1
            time.sleep(0.02)
        sent = board.wait()
        assert sent == rate * seconds
        paths = [str(tmp_path / name) for name in "ab"]
        deadline = time.monotonic() + 30
        while sum(count_on_disk(p) for p in paths) < sent and time.monotonic() < deadline:
            time.sleep(0.05)
        assert call(port, "PUT", "/acq/output")[0] == 200
        seen = [0] * sent
        for path in paths:
            last = -1
            for k, ev in enumerate(iter_events(path)):
                n = boardsim.number(ev)
                assert n < sent and n > last, f"event {n} out of order in {path}"
                if k % 101 == 0:
                    assert ev == boardsim.event(n, size)
                else:
                    assert len(ev) == size
                seen[n] += 1
                last = n
        recorded = sum(seen)
        print(f"{switches} switches, slowest {slowest * 1000:.0f} ms: {sent} events sent, "
              f"{recorded} recorded")
        assert switches >= 20
        assert recorded == sent and seen == [1] * sent
    finally:
        server.stop()


def test_events_reach_the_disk_while_they_flow_and_survive_kill_9(tmp_path):
    # A steady board: about 160-byte events at 300 a second, never
    # pausing long enough for the writer to flush for want of data.
    rng = random.Random()
    for trial in range(3):
        root = tmp_path / f"trial{trial}"
        root.mkdir()
        port = free_port()
        script = textwrap.dedent(f"""
            import time, zodazive_zu
            s = zodazive_zu.Server(("127.0.0.1", {port}), {str(root)!r})
            s.start()
            print("READY", flush=True)
            while True:
                time.sleep(1)
        """)
        env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
        server = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=env)
        board = None
        try:
            wait_for_line(server, "READY")
            ports = start_recording(port, "rec")
            board = Board(ports, rate=300, count=100_000, size=160, payload=160)
            path = str(root / "rec")
            kill_at = time.monotonic() + rng.uniform(1.0, 2.5)
            worst_lag = 0.0
            while time.monotonic() < kill_at:
                now = time.monotonic()
                # The oldest event not on disk yet is the next one in order.
                sent = board.sent_at(count_on_disk(path))
                if sent is not None:
                    worst_lag = max(worst_lag, now - sent)
                time.sleep(0.01)
            server.send_signal(signal.SIGKILL)
            server.wait()
            killed = time.monotonic()
        finally:
            if board:
                board.kill()
            server.kill()
            server.wait()
        assert worst_lag < 0.5, f"an event waited {worst_lag:.3f} s before it was on disk"
        # Every indexed event is whole and in order; none sent well before the kill is missing.
        on_disk = count_on_disk(path)
        assert on_disk >= board.sent_before(killed - 0.5) > 0
        check_events(path, on_disk, 160)

        # A fresh server counts them and reads them.
        fresh_port = free_port()
        fresh = Server(("127.0.0.1", fresh_port), str(root))
        fresh.start()
        try:
            status, body = call(fresh_port, "GET", "/acq/show", {"name": "rec", "len": 1})
            assert status == 200 and json.loads(body)["len"] == on_disk
            for n in (0, on_disk - 1):
                status, body = call(fresh_port, "GET", "/acq/event",
                                    {"acquisition": "rec", "index": n})
                assert (status, body) == (200, boardsim.event(n, 160))
        finally:
            fresh.stop()


def test_valid_events_after_a_stream_without_stop_words_are_recorded(tmp_path):
    # A board sends bytes that hold no stop word as fast as this machine sends
    # them, then valid events. Meanwhile the server answers; once it has worked
    # through what the junk left queued, every valid event is recorded. Single
    # probe events show when that is: the first one ends the package the junk
    # began (no stop word lay between them), so it is recorded behind junk or
    # dropped with an error line when that is too large to record; a probe
    # recorded on its own means the queues hold no junk any more.
    port = free_port()
    server = Server(("127.0.0.1", port), str(tmp_path))
    server.start()
    junk = None
    try:
        ports = start_recording(port, "rec")
        junk = JunkBoard(ports, seconds=4)
        while junk.running():
            assert call(port, "GET", "/acq/output", timeout=5)[0] == 200
            time.sleep(0.1)
        assert junk.wait() > 0
        path = str(tmp_path / "rec")
        probe = boardsim.event(0, 1024)
        deadline = time.monotonic() + 60
        while True:
            assert time.monotonic() < deadline, "no probe event was recorded on its own"
            before = count_on_disk(path)
            assert Board(ports, rate=1000, count=1).wait() == 1
            if wait_for_count(path, before + 1, timeout=1) > before:
                if list(iter_events(path))[-1] == probe:
                    break
            assert call(port, "GET", "/acq/output", timeout=5)[0] == 200
        probes = count_on_disk(path)
        count = 2000
        board = Board(ports, rate=20_000, count=count)
        assert board.wait() == count
        recorded = wait_for_count(path, probes + count, timeout=30)
        assert recorded == probes + count, f"{recorded - probes} of {count} valid events recorded"
        assert call(port, "PUT", "/acq/output")[0] == 200
        events = list(iter_events(path))
        # Before the valid events: probes, the first of them perhaps behind junk.
        assert events[0].endswith(probe) and set(events[0][:-len(probe)]) <= {0x11}
        assert all(ev == probe for ev in events[1:probes])
        for n, ev in enumerate(events[probes:]):
            assert ev == boardsim.event(n, 1024), f"event {n} differs"
    finally:
        if junk:
            junk.kill()
        server.stop()
