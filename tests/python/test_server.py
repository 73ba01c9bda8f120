"""The Python class Server: construction, start, stop, probing and the built-in pages."""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zodazive_zu
from zodazive_zu import Server

from acqfixture import PELICV3_METADATA
from conftest import free_port
from httpclient import request


def test_module_surface():
    assert zodazive_zu.__all__ == ["__version__", "Server"]
    assert type(zodazive_zu.__version__) is str  # its value: test_modules.py
    assert zodazive_zu.__doc__ == "Add bindings for zodazive_zu"
    assert Server.start.__text_signature__ == "($self)"
    assert Server.stop.__text_signature__ == "($self)"
    assert Server.is_running.__text_signature__ == "($self)"
    assert Server.stop.__doc__.startswith("Stop the server")
    # The class shows its own members and what every Python class has, nothing else.
    assert set(dir(Server)) - set(dir(object)) == {
        "__module__", "start", "stop", "is_running", "address", "output_directory"}


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((5, "out"), TypeError, "argument 'addr'"),
        ((("127.0.0.1", 1, 2), "out"), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        ((("127.0.0.1",), "out"), ValueError,
         "expected tuple of length 2, but got tuple of length 1"),
        ((("127.0.0.1", 70000), "out"), OverflowError,
         "out of range integral type conversion attempted"),
        ((("127.0.0.1", -1), "out"), OverflowError,
         "out of range integral type conversion attempted"),
        (((1, 80), "out"), TypeError, "argument 'addr'"),
        ((("127.0.0.1", "80"), "out"), TypeError, "argument 'addr'"),
        ((("127.0.0.1", 80), 7), TypeError, "argument 'output'"),
        ((("localhost", 80), "out"), ValueError, "invalid socket address syntax"),
        ((("::1", 80), "out"), ValueError, "invalid socket address syntax"),
    ],
)
def test_constructor_refuses_bad_arguments(args, error, message):
    with pytest.raises(error) as info:
        Server(*args)
    assert str(info.value).startswith(message)
    assert type(info.value) is error


def test_constructor_error_whose_cause_is_not_utf8():
    # The port's own conversion fails with a text that cannot be encoded as
    # UTF-8; the error still names the argument and shows that text escaped.
    # In a child process: a failure here may be a crash.
    script = textwrap.dedent("""
        import zodazive_zu
        class Port:
            def __index__(self):
                raise ValueError("bad \\udc80 port")
        try:
            zodazive_zu.Server(("127.0.0.1", Port()), "out")
        except TypeError as e:
            print(ascii(str(e)))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ascii("argument 'addr': bad \\udc80 port")


def test_properties_and_keywords(tmp_path):
    s = Server(addr=("[::1]", 80), output=str(tmp_path))
    assert s.address == ("::1", 80)
    assert s.output_directory == str(tmp_path)
    assert not s.is_running()
    assert s.stop() is None  # never started: nothing sent


def test_start_stop_restart_on_one_address(tmp_path, port):
    s = Server(("127.0.0.1", port), str(tmp_path / "missing"))
    for _ in range(3):
        assert s.start() is None
        assert s.is_running()
        status, _, _ = request(port, "GET", "/the/route/does/not/matter")
        assert status == 404
        s.stop()
        assert not s.is_running()
        with pytest.raises(OSError):
            request(port, "GET", "/")


def test_pages_and_framework_answers(tmp_path, port):
    s = Server(("127.0.0.1", port), str(tmp_path))
    s.start()
    try:
        status, ctype, page = request(port, "GET", "/")
        assert (status, ctype) == (200, "text/html; charset=utf-8")
        assert request(port, "GET", "/index.html")[2] == page
        assert b"Debug Panel" in page
        assert request(port, "POST", "/")[0] == 405
        assert request(port, "GET", "/nope")[0] == 404
        # The shutdown request stops the workers and keeps serving.
        assert request(port, "PUT", "/server/shutdown")[:2] == (200, None)
        assert request(port, "GET", "/")[0] == 200
    finally:
        s.stop()


def test_start_on_an_address_in_use_fails_and_stays_idle(tmp_path):
    # A listener that accepts connections but never answers HTTP.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(16)
    port = blocker.getsockname()[1]
    try:
        s = Server(("127.0.0.1", port), str(tmp_path))
        with pytest.raises(TimeoutError, match="^Server is unresponsive$") as info:
            s.start()
        assert isinstance(info.value, OSError)
        assert not s.is_running()
    finally:
        blocker.close()


def test_start_fails_when_another_server_answers_on_the_address(tmp_path, capfd):
    # Another process: the Python calls block with the interpreter lock held.
    port = free_port()
    httpd = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                              str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             cwd=tmp_path)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.02)
        s = Server(("127.0.0.1", port), str(tmp_path))
        out = ""
        # A loaded machine may not reach the bind within start's second, which
        # fails the same way without the line: then start again.
        for _ in range(3):
            # The other server would answer the readiness probe; start learns
            # that its own bind failed and does not probe at all.
            with pytest.raises(TimeoutError, match="^Server is unresponsive$"):
                s.start()
            assert not s.is_running()
            s.stop()
            # The log names the cause.
            deadline = time.monotonic() + 5
            # Lines of earlier tests may still come in: wait for this one's own.
            while f"Failed to bind 127.0.0.1:{port}" not in out and time.monotonic() < deadline:
                out += capfd.readouterr().out
                time.sleep(0.02)
            if f"Failed to bind 127.0.0.1:{port}" in out:
                break
        assert f"Failed to bind 127.0.0.1:{port}: Address already in use" in out
        assert " ERROR " in next(l for l in out.splitlines() if "Failed to bind" in l)
        # The other server was not asked to shut down.
        assert httpd.poll() is None
        assert request(port, "GET", "/")[0] == 200
    finally:
        httpd.kill()
        httpd.wait()


def test_start_on_a_port_in_use_by_another_server_object(tmp_path, port):
    first = Server(("127.0.0.1", port), str(tmp_path))
    first.start()
    try:
        second = Server(("127.0.0.1", port), str(tmp_path))
        with pytest.raises(TimeoutError, match="^Server is unresponsive$"):
            second.start()
        second.stop()
        # The first one still serves, workers included.
        status, _, body = request(port, "GET", "/acq/output")
        assert (status, body) == (200, b'{"name":null}')
    finally:
        first.stop()


def test_interrupt_stops_the_workers_and_python_still_gets_keyboard_interrupt(tmp_path):
    out, status = run_until_interrupted(tmp_path, "pass")
    assert "Interrupted. Cleaning up..." in out
    assert "Cleanup successful" in out
    assert "KEYBOARD INTERRUPT" in out
    assert "STOPPED" in out
    assert status == 0


def run_until_interrupted(tmp_path, before):
    """Runs a server in a child process, does `before` (Python source using
    `port` and `request`) once it has started, interrupts it, and returns
    what the child printed and its exit status."""
    port = free_port()
    script = textwrap.dedent(f"""
        import http.client, sys, time, zodazive_zu
        port = {port}
        def request(method, path):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request(method, path)
            return conn.getresponse().status
        s = zodazive_zu.Server(("127.0.0.1", port), {str(tmp_path)!r})
        s.start()
        try:
            {before}
            # Announce readiness only once a KeyboardInterrupt can be caught.
            print("READY", flush=True)
            while True:
                time.sleep(0.05)
        except KeyboardInterrupt:
            print("KEYBOARD INTERRUPT", flush=True)
        s.stop()
        print("STOPPED", flush=True)
    """)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=env)
    try:
        lines = []
        for line in child.stdout:
            lines.append(line)
            if line.startswith("READY"):
                break
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    return "".join(lines) + out, child.returncode


# After PUT /server/shutdown the interrupt stops workers that have stopped
# already: its stop requests get no reply within their time-out, and the
# cleanup still completes before Server.stop() ends the task.
def test_interrupt_after_a_shutdown_still_cleans_up(tmp_path):
    out, status = run_until_interrupted(tmp_path, 'assert request("PUT", "/server/shutdown") == 200')
    assert "Interrupted. Cleaning up..." in out
    assert "Cleanup successful" in out
    assert "KEYBOARD INTERRUPT" in out and "STOPPED" in out
    assert status == 0


# Requests that wait for workers stopped by PUT /server/shutdown would get
# their answer after the workers' 5 s time-out; stopping the server ends them
# at once instead of waiting for them.
def test_stop_ends_requests_waiting_for_stopped_workers(tmp_path, port):
    s = Server(("127.0.0.1", port), str(tmp_path))
    s.start()
    assert request(port, "PUT", "/server/shutdown")[0] == 200
    sent = [threading.Event() for _ in range(8)]
    took = [None] * len(sent)

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/acq/output")
        began = time.monotonic()
        sent[i].set()
        try:
            conn.getresponse().read()
        except OSError:
            pass  # the connection closed: the server stopped
        took[i] = time.monotonic() - began
        conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(len(sent))]
    for t in threads:
        t.start()
    for e in sent:
        assert e.wait(10)
    # A later request answered: the server has read the earlier ones.
    assert request(port, "GET", "/")[0] == 200
    began = time.monotonic()
    s.stop()
    stopping = time.monotonic() - began
    for t in threads:
        t.join(10)
    assert stopping < 3, stopping
    assert all(t is not None and t < 4 for t in took), took


def test_many_start_stop_cycles_with_requests_in_between(tmp_path):
    # Aborting the server task once closed its listener and then cancelled the
    # pending accept on the closed socket: a crash in some of a few hundred cycles.
    for _ in range(150):
        port = free_port()
        s = Server(("127.0.0.1", port), str(tmp_path))
        s.start()
        assert request(port, "PUT", "/connection/udp?board=127.0.0.1:5")[0] == 400
        s.stop()
        del s


def test_stdout_pipe_that_nobody_reads_never_stalls_the_server(tmp_path):
    # Every answer package is a DEBUG line on the console: far more than a pipe
    # holds. The server must go on answering and recording, and stop.
    port = free_port()
    root = tmp_path / "root"
    root.mkdir()
    script = textwrap.dedent(f"""
        import sys, zodazive_zu
        s = zodazive_zu.Server(("127.0.0.1", {port}), {str(root)!r})
        s.start()
        sys.stdin.read()
        s.stop()
    """)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    receiver_port = free_port()
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                request(port, "GET", "/acq/list")
                break
            except OSError:
                assert time.monotonic() < deadline and child.poll() is None
                time.sleep(0.02)

        def call(method, path, body=None):
            headers = {"Content-Type": "application/json"} if body else None
            status, _, answer = request(port, method, path, body, headers)
            assert status == 200, (path, answer)
            return answer

        call("PUT", f"/connection/udp?board=127.0.0.1:{board.getsockname()[1]}"
                    f"&receiver=127.0.0.1:{receiver_port}")
        call("PUT", "/server/data-format?model=pelicv3&events=DEADBEEF&answers=cafe")
        call("POST", "/acq?name=rec", json.dumps({"metadata": PELICV3_METADATA}))
        call("PUT", "/acq/output?name=rec")

        # Each datagram: the 16-byte header, an answer package and an event.
        answer = b"\xad\x00\x01\x02\x03\x04\xca\xfe"
        sent = 3000
        for n in range(sent):
            event = n.to_bytes(4, "big") * 8 + b"\xde\xad\xbe\xef"
            board.sendto(bytes(16) + answer + event, ("127.0.0.1", receiver_port))
            if n % 50 == 49:
                time.sleep(0.002)  # keep within the socket buffer of the server

        deadline = time.monotonic() + 30
        while True:
            recorded = json.loads(call("GET", "/acq/show?name=rec&len=1"))["len"]
            if recorded >= sent or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert recorded == sent
        call("PUT", "/acq/output")
        call("PUT", "/connection/disconnect")

        child.stdin.close()
        assert child.wait(timeout=30) == 0
    finally:
        board.close()
        child.kill()
        child.wait()
