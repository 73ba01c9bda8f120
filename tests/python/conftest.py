"""Shared fixtures of the Python tests."""
import os
import socket
import tempfile

import pytest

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
