"""The debug panel in headless Chromium, filled by the server's own endpoints:
the connection section follows PUT /connection/udp, /connection/serial and
/connection/disconnect, and the server section shows the process's up time."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from zodazive_zu import Server

from test_endpoints_connection import NULL, PtyBoard, UdpBoard, call, free_udp_port

BROWSER_TESTS = pathlib.Path(__file__).resolve().parent.parent / "browser"
CHROMIUM = "/usr/bin/chromium"


def browser_ready():
    """Chromium and playwright-core come from scripts/install-deps; outside CI a
    machine without them skips this test."""
    missing = [what for what, ok in [
        ("chromium", os.path.exists(CHROMIUM)),
        ("node", shutil.which("node") is not None),
        ("playwright-core", (BROWSER_TESTS / "node_modules" / "playwright-core").is_dir()),
    ] if not ok]
    if missing and os.environ.get("CI") != "true":
        pytest.skip("run scripts/install-deps for " + ", ".join(missing))
    assert not missing, "missing " + ", ".join(missing)


def test_debug_panel_shows_the_connection(tmp_path, port):
    browser_ready()
    board = UdpBoard()
    pty = PtyBoard()
    server = Server(("127.0.0.1", port), str(tmp_path))
    server.start()
    page = None
    try:
        receiver = free_udp_port()
        assert call(port, "PUT", f"/connection/udp?board=127.0.0.1:{board.port}&receiver=127.0.0.1:{receiver}") == NULL
        env = dict(os.environ, PANEL_SCREENSHOT=str(tmp_path / "panel.png"))
        page = subprocess.Popen(
            [shutil.which("node"), str(BROWSER_TESTS / "panel_rows.mjs"), f"http://127.0.0.1:{port}/", "3"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

        def shown():
            line = page.stdout.readline()
            assert line, page.stderr.read()
            return json.loads(line)

        udp = shown()
        assert udp["connection"] == [
            ["Connection Type", "UDP"],
            ["Board IP", "127.0.0.1"],
            ["Board Port", str(board.port)],
            ["Receiver IP", "127.0.0.1"],
            ["Receiver Port", str(receiver)],
        ]
        assert [row[0] for row in udp["server"]] == ["Up Time"]
        assert udp["server"][0][1].endswith(("second", "seconds"))

        assert call(port, "PUT", "/connection/serial?port=" + pty.path + "&rts_cts=1") == NULL
        serial = shown()
        assert serial["connection"] == [
            ["Connection Type", "SERIAL"],
            ["Serial Port", pty.path],
            ["Speed", "115,200 bps"],
            ["RTS/CTS", "On"],
        ]

        assert call(port, "PUT", "/connection/disconnect") == NULL
        disconnected = shown()
        assert disconnected["connection"] == [["Status", "Disconnected"]]
        assert not [e for e in disconnected["errors"] if e.startswith(("connection:", "debug info:"))]
        assert page.wait(timeout=30) == 0, page.stderr.read()
        assert (tmp_path / "panel.png").stat().st_size > 0
    finally:
        if page is not None and page.poll() is None:
            page.kill()
            page.wait()
        server.stop()
        pty.close()
        board.close()
