"""Shared fixtures of the Python tests."""
import contextlib
import itertools
import os
import socket
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import acqfixture  # noqa: E402

# The server writes its log files under the per-user data directory: keep them
# out of the real one.
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-test-data-"))


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@pytest.fixture
def port():
    return free_port()


@contextlib.contextmanager
def running_server(port, root):
    """A started Server on 127.0.0.1:`port` recording under `root`, stopped on leaving."""
    from zodazive_zu import Server

    server = Server(("127.0.0.1", port), str(root))
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def server(tmp_path, port):
    """A started server recording under tmp_path: its port."""
    with running_server(port, tmp_path):
        yield port


@pytest.fixture
def root(tmp_path):
    """A server's output directory, a folder of its own under tmp_path."""
    path = tmp_path / "root"
    path.mkdir()
    return path


@pytest.fixture
def make_acq(tmp_path):
    """make_acq(params, chunks, name=None, ...) -> path of a new acquisition under tmp_path."""
    counter = itertools.count()

    def make(params, chunks, name=None, **kw):
        path = tmp_path / (name or f"acq{next(counter)}")
        acqfixture.write_acquisition(str(path), params, chunks, **kw)
        return str(path)

    return make
