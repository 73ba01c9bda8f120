"""scripts/serve.py, the README's way to run the server: it stops cleanly however it is
told to, with its recording finalised."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import free_port
from recording import Board, call, check_events, count_on_disk, start_recording, wait_for_line

SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "serve.py")


def ignore_sigint():
    # What a shell does for `scripts/serve &` in a script.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize("how, sigint_ignored", [
    ("SIGTERM", False),
    ("SIGINT", False),
    ("SIGTERM", True),
    ("SIGINT", True),
    ("PUT /server/shutdown", False),
])
def test_serve_stops_cleanly_with_the_recording_finalised(tmp_path, how, sigint_ignored):
    port = free_port()
    output = tmp_path / "acquisitions"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    serve = subprocess.Popen(
        [sys.executable, SERVE, "--port", str(port), "--output", str(output)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
        preexec_fn=ignore_sigint if sigint_ignored else None)
    board = None
    try:
        wait_for_line(serve, "Press Ctrl-C to stop.")
        ports = start_recording(port, "rec")
        # A steady stream, still flowing when the server is told to stop.
        board = Board(ports, rate=500, count=20_000, size=160, payload=160)
        path = str(output / "rec")
        deadline = time.monotonic() + 10
        while count_on_disk(path) < 200 and time.monotonic() < deadline:
            time.sleep(0.02)
        told = time.monotonic()
        if how == "PUT /server/shutdown":
            assert call(port, "PUT", "/server/shutdown")[0] == 200
        else:
            serve.send_signal(getattr(signal, how))
        out, _ = serve.communicate(timeout=30)
    finally:
        if board:
            board.kill()
        serve.kill()
        serve.wait()
    assert serve.returncode == 0, out[-3000:]
    assert "Server stopped." in out

    # The chunk was finalised: cut from its pre-allocated size to its last event.
    recorded = count_on_disk(path)
    with open(os.path.join(path, "0.idx"), "rb") as f:
        idx = f.read()
    last_offset = int.from_bytes(idx[-8:-4], "little")
    last_length = int.from_bytes(idx[-4:], "little")
    assert os.path.getsize(os.path.join(path, "0.bin")) == last_offset + last_length
    # Every event sent well before the stop is there, byte for byte and in order.
    assert recorded >= board.sent_before(told - 0.3) > 0
    check_events(path, recorded, 160)
