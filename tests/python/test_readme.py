"""The README's "First recording" commands, run as written: its shell blocks with
bash, its board (which sends each datagram behind the board's 16-byte header) in
the test with Pelicv3 events, and its read-back block with Debian's Python,
against the server as scripts/serve runs it. Only the ports are replaced by free
ones."""
import csv
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest

import acqfixture
from conftest import free_port
from recording import count_on_disk, wait_for_line
from test_endpoints_connection import free_udp_port

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
SERVE = ROOT / "scripts" / "serve.py"
SECTION = "## First recording"
PORTS = {"7878": "http", "4660": "board", "4661": "receiver"}


def first_recording_blocks():
    """The fenced code blocks of the section, in order, as (language, text)."""
    text = (ROOT / "README.md").read_text()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, flags=re.M | re.S)


def test_the_section_shows_the_whole_way():
    blocks = first_recording_blocks()
    assert [language for language, _ in blocks] == ["sh", "python", "sh", "python"]
    commands = "".join(text for _, text in blocks)
    for step in ["/connection/udp?board=127.0.0.1:4660&receiver=127.0.0.1:4661", "/server/data-format?",
                 "POST 'http://127.0.0.1:7878/acq?name=run1'", "/acq/output?name=run1",
                 "def send_stream(stream", "/acq/output'", "zoviveve.Acquisition(", "export_csv("]:
        assert step in commands, step


def test_the_section_says_what_a_new_user_needs_to_know():
    text = (ROOT / "README.md").read_text()
    section = text[text.index(SECTION + "\n"):]
    section = " ".join(section[:section.find("\n## ", 1)].split())
    for fact in ["Each datagram holds 16 bytes of the board's own header",
                 "an event may begin in one datagram and end in a later one",
                 "\"Dropping events: no output acquisition is being recorded\"",
                 "50 ms per command", "answers 408",
                 "`export_csv(acq, indices, out_dir, pedestals_correction)`", "`pedestals_correction`: `True` subtracts",
                 "http://127.0.0.1:7878/api"]:
        assert fact in section, fact


@pytest.fixture
def ports():
    return {"http": str(free_port()), "board": str(free_udp_port()), "receiver": str(free_udp_port())}


def module_path():
    """PYTHONPATH for the build the tests run against, whatever the folder."""
    import zodazive_zu
    return str(pathlib.Path(zodazive_zu.__file__).resolve().parent)


def run_block(language, text, cwd, ports):
    for number, name in PORTS.items():
        text = text.replace(number, ports[name])
    command = ["bash", "-euo", "pipefail", "-c", text] if language == "sh" else ["/usr/bin/python3", "-c", text]
    env = dict(os.environ, PYTHONPATH=module_path())
    run = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, (text, run.stdout, run.stderr)
    return run.stdout


def test_first_recording_commands_run_as_written(tmp_path, ports):
    import zoviveve

    connect, board, stop, read_back = first_recording_blocks()
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), PYTHONPATH=module_path())
    serve = subprocess.Popen([sys.executable, str(SERVE), "--port", ports["http"]], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        wait_for_line(serve, "Press Ctrl-C to stop.")
        # The server's log goes on; it is read so that the pipe never fills.
        threading.Thread(target=serve.stdout.read, daemon=True).start()
        assert run_block(*connect, tmp_path, ports) == "null" * 4

        # The README's board sends the events, each datagram behind its header; they reach the disk.
        count = 40
        events, expected = [], []
        for n in range(count):
            event, data, labels = acqfixture.pelicv3_grid(4, [n % 256, (n + 1) % 256], 4, seed=n)
            events.append(event)
            expected.append((data, labels))
        language, text = board
        for number, name in PORTS.items():
            text = text.replace(number, ports[name])
        namespace = {}
        exec(text, namespace)
        namespace["send_stream"](b"".join(events))
        path = tmp_path / "acquisitions" / "run1"
        end = time.monotonic() + 30
        while count_on_disk(str(path)) < count and time.monotonic() < end:
            time.sleep(0.05)
        assert count_on_disk(str(path)) == count

        assert run_block(*stop, tmp_path, ports) == "null"
        # The stop finalised the chunk: cut from its pre-allocated size to its last event.
        idx = (path / "0.idx").read_bytes()
        end = int.from_bytes(idx[-8:-4], "little") + int.from_bytes(idx[-4:], "little")
        deadline = time.monotonic() + 10
        while (path / "0.bin").stat().st_size != end and time.monotonic() < deadline:
            time.sleep(0.05)
        assert (path / "0.bin").stat().st_size == end
        out = run_block(*read_back, tmp_path, ports)
    finally:
        serve.terminate()
        serve.wait(timeout=30)
    assert serve.returncode == 0

    assert out == f"{count} events\n"
    assert sorted(os.listdir(path)) == ["0.bin", "0.idx", "metadata.yml"]
    acq = zoviveve.Acquisition(str(path))
    for n in (0, count - 1):
        data, labels = expected[n]
        assert acq[n]["data"][:4] == data and acq[n]["window_labels"][:4] == labels
    with open(tmp_path / "csv" / "run1 (chunk 0).csv", newline="") as f:
        rows = list(csv.reader(f))
    # One header, then per event one row per sample of each of its two windows.
    assert len(rows) == 1 + count * 2 * 4
