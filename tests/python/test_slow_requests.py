"""A slow request does not hold up the other clients of its HTTP thread.

The server deals its connections out in turn to its HTTP threads, one thread
per processor. A slow request (a DELETE of a large acquisition, a POST with
megabytes of metadata) is sent on one connection; right after it, more
connections than there are HTTP threads are opened, so one of them at least
shares the slow request's thread. Each of those asks for the debug panel, a
page the server answers at once, while the slow request is at work. Every
one of them must get its answers while the slow request is still at work:
the tests look at what is done on disk when the answers come, not at
durations.
"""
import http.client
import json
import os
import time

import pytest

from acqfixture import PELICV3_PARAMS_TEXT as METADATA
from conftest import running_server

JSON = {"Content-Type": "application/json"}


@pytest.fixture
def server(root, port):
    with running_server(port, root):
        yield port, str(root)


def connect(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.connect()
    return conn


def open_neighbours(port):
    """Keep-alive connections opened one after another, more than the HTTP threads."""
    return [connect(port) for _ in range(2 * (os.cpu_count() or 1) + 2)]


def ask_page(conns):
    """Sends GET / on every connection, then yields each answer as it is read."""
    for conn in conns:
        conn.request("GET", "/")
    for conn in conns:
        res = conn.getresponse()
        body = res.read()
        assert res.status == 200
        yield body


def test_a_large_delete_does_not_hold_up_its_thread(server):
    port, root = server
    big = os.path.join(root, "big")
    os.mkdir(big)
    with open(os.path.join(big, "metadata.yml"), "w") as f:
        f.write(METADATA + "registers: {}\n")
    # Removal goes directory by directory: the count of links of `big` falls
    # as soon as the first directory is gone.
    for d in range(400):
        sub = os.path.join(big, "d%03d" % d)
        os.mkdir(sub)
        for i in range(100):
            os.close(os.open(os.path.join(sub, "f%03d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    links = os.stat(big).st_nlink

    slow = connect(port)
    neighbours = open_neighbours(port)
    slow.request("DELETE", "/acq?name=big")
    deadline = time.monotonic() + 120
    while os.stat(big).st_nlink == links:  # until the removal has started
        assert time.monotonic() < deadline
    still_there = [os.path.exists(big) for _ in ask_page(neighbours)]
    res = slow.getresponse()
    assert (res.status, res.read()) == (200, b"null")
    assert not os.path.exists(big)
    # Each neighbour had its answer while the removal was still going on.
    assert still_there == [True] * len(neighbours)


def test_a_large_create_does_not_hold_up_its_thread(server):
    port, root = server
    registers = "".join("  r%05d: '%s'\n" % (i, "x" * 120) for i in range(20_000))
    body = json.dumps({"metadata": METADATA + "registers:\n" + registers}).encode()
    assert len(body) > 2_500_000
    created = os.path.join(root, "big", "metadata.yml")

    slow = connect(port)
    neighbours = open_neighbours(port)
    # The whole request is on its way once request() returns. Reading the
    # metadata, two and a half megabytes of it, takes far longer than a round
    # of page requests: the neighbours go on getting their pages meanwhile.
    # A neighbour held up by it would get its page only once the acquisition
    # is there, and no round would be counted at all.
    slow.request("POST", "/acq?name=big", body=body, headers=JSON)
    rounds = 0
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for _ in ask_page(neighbours):
            pass
        if os.path.exists(created):
            break
        rounds += 1
    res = slow.getresponse()
    assert (res.status, res.read()) == (200, b"null")
    assert rounds >= 5
