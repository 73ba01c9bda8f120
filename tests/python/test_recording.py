"""Recording end to end under stress: a fake board streaming numbered events over UDP
(boardsim.py, its own process) into a real server, events checked on disk."""
import json
import threading
import time

from zodazive_zu import Server

from conftest import free_port
from recording import Board, call, check_events, start_recording, wait_for_count, METADATA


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
