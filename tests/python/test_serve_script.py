"""scripts/serve.py, the README's way to run the server: it stops cleanly however it is
told to, with its recording finalised."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import free_port
from recording import Board, call, check_events, count_on_disk, start_recording, wait_for_line

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts"
SERVE = str(SCRIPTS / "serve.py")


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


@pytest.mark.parametrize("args, names", [
    (["--host", "localhost"], ["--host", "localhost"]),
    (["--host", "::1"], ["--host", "::1"]),
    (["--host", "127.0.0.300"], ["--host", "127.0.0.300"]),
    (["--port", "70000"], ["--port", "70000"]),
    (["--output", "{file}"], ["--output", "{file}"]),
    (["--output", "{file}/acquisitions"], ["--output", "{file}/acquisitions"]),
])
def test_serve_refuses_bad_arguments_with_one_line(tmp_path, args, names):
    plain = tmp_path / "a-file"
    plain.write_text("not a directory")
    args = [a.replace("{file}", str(plain)) for a in args]
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    run = subprocess.run([sys.executable, SERVE, "--port", str(free_port()), *args],
                         capture_output=True, text=True, timeout=30, env=env)
    assert run.returncode != 0
    assert run.stdout == ""
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in run.stderr, run.stderr
    assert lines[0].startswith("scripts/serve: ")
    for name in names:
        assert name.replace("{file}", str(plain)) in lines[0]
    assert not (tmp_path / "data").exists(), "nothing was started"


# What scripts/serve prepares, with every command it runs replaced by a stub
# that notes its call: the package manager finds nothing installed.
TEST_ONLY = {"chromium", "wrk", "nginx-light", "libgtest-dev", "libgmock-dev", "googletest",
             "libbenchmark-dev", "python3-pytest", "clang-format"}


def stub(path, body):
    path.write_text("#!/bin/bash\n" + body + "\n")
    path.chmod(0o755)


def prepared(tmp_path, command, cache=None):
    """Runs the copy of `command` (scripts/serve or scripts/install-deps, with
    arguments) in a stubbed tree; returns the packages apt-get installed, the
    folders npm ran in, and the build and serve.py calls."""
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    for name in ("serve", "install-deps"):
        shutil.copy(SCRIPTS / name, root / "scripts" / name)
    for folder in ("web", "tests/browser", "tests/openapi"):
        (root / folder).mkdir(parents=True)
        (root / folder / "package-lock.json").write_text("{}")
    calls = tmp_path / "calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stub(bin_dir / "dpkg-query", "exit 1")
    stub(bin_dir / "apt-get", f'echo "apt-get $*" >> {calls}')
    stub(bin_dir / "npm", f'echo "npm $* in $PWD" >> {calls}')
    stub(bin_dir / "id", "echo 0")
    stub(root / "scripts" / "build", f'echo "build target=$BUILD_TARGET $*" >> {calls}')
    (root / "scripts" / "serve.py").write_text(
        f"import sys\nopen({str(calls)!r}, 'a').write('serve.py ' + ' '.join(sys.argv[1:]) + '\\n')\n")
    build = tmp_path / "build"
    if cache is not None:
        build.mkdir()
        (build / "CMakeCache.txt").write_text(cache)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", BUILD_DIR=str(build))
    run = subprocess.run(["bash", str(root / "scripts" / command[0]), *command[1:]],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    lines = calls.read_text().splitlines()
    packages = {p for line in lines if line.startswith("apt-get install") for p in line.split()[2:]
                if not p.startswith("-")}
    npm = {line.rsplit(" in ", 1)[1].removeprefix(str(root) + "/") for line in lines if line.startswith("npm ")}
    others = [line for line in lines if line.startswith(("build", "serve.py"))]
    return packages, npm, others


def test_serve_installs_and_builds_only_what_serving_needs(tmp_path):
    packages, npm, others = prepared(tmp_path, ["serve", "--port", "7000"])
    assert {"build-essential", "cmake", "libboost1.81-dev", "python3-dev", "nodejs"} <= packages
    assert packages & TEST_ONLY == set()
    assert npm == {"web"}
    assert others == ["build target=zodazive_zu -DZZ_TESTS=OFF -DZZ_BENCH=OFF", "serve.py --port 7000"]


def test_serve_keeps_the_tests_of_a_build_directory_that_has_them(tmp_path):
    cache = "ZZ_BENCH:BOOL=ON\nZZ_TESTS:BOOL=ON\n"
    _, _, others = prepared(tmp_path, ["serve"], cache=cache)
    assert others == ["build target=zodazive_zu -DZZ_TESTS=ON -DZZ_BENCH=ON", "serve.py "]


def test_install_deps_without_options_installs_the_test_tools_too(tmp_path):
    packages, npm, others = prepared(tmp_path, ["install-deps"])
    serve_packages, _, _ = prepared(tmp_path / "serve", ["install-deps", "--serve"])
    assert packages == serve_packages | TEST_ONLY | {"git", "python3-jsonschema", "curl"}
    assert npm == {"web", "tests/browser", "tests/openapi"}
    assert others == []
