"""What the end-to-end benchmarks share: free ports, a server in a child
process, one HTTP call to it (the tests' own client, tests/python/httpclient.py)
and a thread of that server found by name."""
import os
import socket
import sys
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import httpclient  # noqa: E402

# A server in a child process of its own:
#     subprocess.Popen([sys.executable, "-c", SERVER, str(port), root], stdin=subprocess.PIPE, ...)
# It says READY on its standard error once it serves, and stops when its
# standard input closes.
SERVER = textwrap.dedent("""
    import sys
    from zodazive_zu import Server
    server = Server(("127.0.0.1", int(sys.argv[1])), sys.argv[2])
    server.start()
    print("READY", file=sys.stderr, flush=True)
    sys.stdin.read()
    server.stop()
""")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None, timeout=10):
    """(status, body) of one request; a body is sent as JSON."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    res, data = httpclient.exchange(port, method, path, body, headers, timeout)
    return res.status, data


def thread_named(pid, name, timeout=10):
    """The id of the thread of process `pid` named `name`, once it has one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() == name:
                        return int(tid)
            except OSError:
                pass
        time.sleep(0.01)
    raise AssertionError(f"no thread {name!r} in {pid}")
