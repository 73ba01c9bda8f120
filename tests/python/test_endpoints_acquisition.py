"""The "/acq" routes end to end: a real server, real HTTP, acquisitions on disk."""
import ctypes
import json
import os
import random
import socket
import struct
import threading
import time

import pytest
import yaml
import zoviveve

import acqfixture
from acqfixture import PELICV3_METADATA as METADATA
from acqfixture import descriptors_into
from conftest import running_server
from httpclient import request

JSON = {"Content-Type": "application/json"}


def error_body(error_id, message):
    return json.dumps({"error_id": error_id, "message": message}, separators=(",", ":")).encode()


ERRORS = {
    0: (500, "unknown error occurred"),
    1: (400, "invalid arguments"),
    7: (400, "already exists"),
    8: (400, "acquisition name is invalid"),
    9: (400, "no acquisition with the given name"),
    10: (400, "event index out of bounds"),
    13: (408, "timed out while waiting for a response"),
}


def assert_error(answer, error_id):
    status, message = ERRORS[error_id]
    assert answer == (status, "application/json", error_body(error_id, message))


def assert_null(answer):
    assert answer == (200, "application/json", b"null")


def assert_json(answer, value):
    status, ctype, body = answer
    assert (status, ctype) == (200, "application/json"), body
    assert json.loads(body) == value


class Api:
    def __init__(self, port, root):
        self.port = port
        self.root = root

    def __call__(self, method, path, query=None, body=None, headers=None):
        return request(self.port, method, path, body=body, headers=headers, query=query)

    def create(self, name, metadata=METADATA):
        return self("POST", "/acq", {"name": name}, json.dumps({"metadata": metadata}), JSON)

    def output(self):
        status, _, body = self("GET", "/acq/output")
        assert status == 200
        return json.loads(body)["name"]

    def names(self):
        status, _, body = self("GET", "/acq/list")
        assert status == 200
        return json.loads(body)["acquisitions"]

    def make(self, name, chunks=(), metadata_text=None):
        return acqfixture.write_acquisition(
            os.path.join(self.root, name), acqfixture.pelic_params(), list(chunks),
            metadata_text=metadata_text)


@pytest.fixture
def api(root, port):
    with running_server(port, root):
        yield Api(port, str(root))


# ---- names that do not stay inside the root ---------------------------------------------------


class FileWatch:
    """Every open, read, change, creation or removal of an entry of the watched
    directories (not recursive), through inotify: the kernel queues the events
    during the system call, so they are all there once the answer has come."""

    MASK = 0x1 | 0x2 | 0x4 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800

    def __init__(self, dirs):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.dirs = {}
        for d in dirs:
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(d), self.MASK)
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.dirs[wd] = d

    def events(self):
        """(directory, entry name, event mask) of every event since the last call."""
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
                out.append((self.dirs.get(wd, "?"), name, hex(mask)))
                at += 16 + size

    def close(self):
        os.close(self.fd)


def tree(top):
    """Every path below `top` with its kind, size, modification time and content."""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            content = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    content = f.read()
            out[os.path.relpath(path, top)] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return out


# The answer of each route (table rows, in order) to each kind of name (columns). A name that
# addresses the root itself ("" or ".") or the root's parent ("..") gets the route's own answer
# for what it addresses, as it always has: creating it finds it there (7), the root and its
# parent are no acquisition (9) and a move onto them finds the destination taken (1). Names that
# would reach anything else outside the root, or that the system would cut at a NUL byte, are
# refused as invalid names (8). None of them may touch a file.
NAME_COLUMNS = ["'..' first", "'..' in the middle", "absolute", "NUL", "'.' only", "empty", "'..' only"]
NAME_ROWS = [
    # (label, method, path, query for a name, body, headers, error ids by column)
    ("show", "GET", "/acq/show", lambda n: {"name": n, "path": 1, "metadata": 1}, None, None,
     [8, 8, 8, 8, 9, 9, 9]),
    ("event", "GET", "/acq/event", lambda n: {"acquisition": n, "index": 0}, None, None,
     [8, 8, 8, 8, 9, 9, 9]),
    ("get misc-data", "GET", "/acq/misc-data",
     lambda n: {"acquisition": n, "type": "readout_metadata"}, None, None, [8, 8, 8, 8, 9, 9, 9]),
    ("delete", "DELETE", "/acq", lambda n: {"name": n}, None, None, [8, 8, 8, 8, 9, 9, 9]),
    ("set output", "PUT", "/acq/output", lambda n: {"name": n}, None, None, [8, 8, 8, 8, 9, 9, 9]),
    ("move source", "PUT", "/acq/move", lambda n: {"source_name": n, "dest_name": "fresh"}, None,
     None, [8, 8, 8, 8, 8, 8, 8]),
    ("move destination", "PUT", "/acq/move", lambda n: {"source_name": "ok", "dest_name": n},
     None, None, [8, 8, 8, 8, 1, 1, 1]),
    ("create", "POST", "/acq", lambda n: {"name": n}, json.dumps({"metadata": METADATA}), JSON,
     [8, 8, 8, 8, 7, 7, 7]),
    ("set misc-data", "PUT", "/acq/misc-data",
     lambda n: {"acquisition": n, "type": "readout_metadata"}, b"overwritten", None,
     [8, 8, 8, 8, 9, 9, 9]),
]


def test_names_outside_the_root_get_each_route_s_answer_before_any_file_work(api, tmp_path):
    outside = tmp_path / "outside"
    victim = str(outside / "victim")
    acqfixture.write_acquisition(victim, acqfixture.pelic_params(), [[b"secret event"]])
    with open(os.path.join(victim, "readout_metadata"), "wb") as f:
        f.write(b"secret side data")
    ok = api.make("ok", [[b"an event"]])
    names = {
        "'..' first": "../outside/victim",
        "'..' in the middle": "ok/../../outside/victim",
        "absolute": victim,
        "NUL": "ok\0",
        "'.' only": ".",
        "empty": "",
        "'..' only": "..",
    }
    assert list(names) == NAME_COLUMNS
    before = (tree(tmp_path), api.output())
    watch = FileWatch([api.root, ok, str(outside), victim])
    failures = []
    try:
        for label, method, path, query, data, headers, expected in NAME_ROWS:
            for (kind, name), error_id in zip(names.items(), expected):
                answer = api(method, path, query(name), data, headers)
                touched = watch.events()
                wanted = (ERRORS[error_id][0], "application/json",
                          error_body(error_id, ERRORS[error_id][1]))
                if answer != wanted or touched:
                    failures.append((label, kind, answer, touched))
    finally:
        watch.close()
    assert failures == []
    assert (tree(tmp_path), api.output()) == before


# ---- POST "/acq", GET "/acq/list", DELETE "/acq" --------------------------------------------


def test_create_lists_shows_and_deletes(api):
    assert_null(api.create("run1"))
    path = os.path.join(api.root, "run1")
    with open(os.path.join(path, "metadata.yml"), encoding="utf-8") as f:
        stored = f.read()
    assert yaml.safe_load(stored) == yaml.safe_load(METADATA)
    assert api.names() == ["run1"]
    assert api.output() is None  # a new acquisition does not become the output

    assert_error(api.create("run1"), 7)

    assert_json(api("GET", "/acq/show", {"name": "run1"}),
                {"path": None, "metadata": None, "len": None, "chunk_count": None,
                 "total_size": None})
    flags = {"path": 1, "metadata": 1, "len": 1, "chunk_count": 1, "total_size": 1}
    assert_json(api("GET", "/acq/show", {"name": "run1", **flags}),
                {"path": path, "metadata": stored, "len": 0, "chunk_count": 0,
                 "total_size": len(stored.encode())})

    assert_null(api("DELETE", "/acq", {"name": "run1"}))
    assert not os.path.exists(path)
    assert api.names() == []


def test_create_keeps_strings_strings(api):
    text = ("params:\n  model: pelicv3\n  channels: 2\n  windows: 8\n  samples: 4\n"
            "  note: \"123\"\n  flag: 'true'\n  empty: \"\"\n  count: 5\n"
            "registers:\n  r1: \"0x10\"\n  r2: 16\n  r3: \"null\"\n")
    assert_null(api.create("q", text))
    with open(os.path.join(api.root, "q", "metadata.yml"), encoding="utf-8") as f:
        stored = yaml.safe_load(f)
    assert stored == yaml.safe_load(text)
    assert stored["params"]["note"] == "123"
    assert stored["registers"]["r3"] == "null"
    assert stored["registers"]["r2"] == 16


def test_create_refusals(api, tmp_path):
    outside = tmp_path / "outside"
    cases = [
        # (query, body, headers, expected answer or error id)
        ({"name": "a"}, json.dumps({"metadata": "params: [unclosed"}), JSON, 1),
        ({"name": "a"}, json.dumps({"metadata": "registers: {}\n"}), JSON, 1),
        ({"name": "a"}, json.dumps({"metadata": "params:\n  model: x\nregisters: {}\n"}), JSON, 1),
        ({"name": "missing/a"}, json.dumps({"metadata": METADATA}), JSON, 8),
        # "" and "." address the root, which exists.
        ({"name": ""}, json.dumps({"metadata": METADATA}), JSON, 7),
        ({"name": "."}, json.dumps({"metadata": METADATA}), JSON, 7),
        # Names that leave the root are refused; nothing is created outside.
        ({"name": "../outside"}, json.dumps({"metadata": METADATA}), JSON, 8),
        ({"name": str(outside)}, json.dumps({"metadata": METADATA}), JSON, 8),
        ({"name": "x/../../outside"}, json.dumps({"metadata": METADATA}), JSON, 8),
        ({}, json.dumps({"metadata": METADATA}), JSON,
         (400, "text/plain; charset=utf-8", b"Failed to deserialize query string: missing field `name`")),
        ({"name": "a"}, json.dumps({"metadata": METADATA}), {"Content-Type": "text/plain"},
         (415, "text/plain; charset=utf-8", b"Expected request with `Content-Type: application/json`")),
    ]
    for query, body, headers, expected in cases:
        answer = api("POST", "/acq", query, body, headers)
        if isinstance(expected, int):
            assert_error(answer, expected)
        else:
            assert answer == expected, query
    status, ctype, body = api("POST", "/acq", {"name": "a"}, "{not json", JSON)
    assert (status, ctype) == (400, "text/plain; charset=utf-8")
    assert body.startswith(b"Failed to parse the request body as JSON: ")
    status, ctype, body = api("POST", "/acq", {"name": "a"}, json.dumps({"meta": "x"}), JSON)
    assert (status, ctype) == (422, "text/plain; charset=utf-8")
    assert body.startswith(b"Failed to deserialize the JSON body into the target type: ")

    assert os.listdir(api.root) == []
    assert not outside.exists()


def test_delete_answers(api, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "metadata.yml").write_text(METADATA)
    os.symlink(str(outside), os.path.join(api.root, "link"))
    with open(os.path.join(api.root, "file"), "w") as f:
        f.write("x")
    api.make("keep")
    cases = [("nothing", 8), ("file", 9), ("link", 9), ("..", 9), ("", 9), (".", 9),
             (str(outside), 8), ("keep/../..", 8)]
    for name, error_id in cases:
        assert_error(api("DELETE", "/acq", {"name": name}), error_id)
    assert outside.exists() and (outside / "metadata.yml").exists()
    assert sorted(os.listdir(api.root)) == ["file", "keep", "link"]

    # Any directory inside the root may be removed, with what it holds.
    os.makedirs(os.path.join(api.root, "plain", "deeper"))
    assert_null(api("DELETE", "/acq", {"name": "plain"}))
    assert not os.path.exists(os.path.join(api.root, "plain"))

    status, ctype, body = api("DELETE", "/acq")
    assert (status, body) == (400, b"Failed to deserialize query string: missing field `name`")


def test_delete_after_root_removed(api):
    api.make("a")
    os.rename(api.root, api.root + ".gone")
    assert_error(api("DELETE", "/acq", {"name": "a"}), 0)
    assert os.path.exists(os.path.join(api.root + ".gone", "a"))


def test_delete_clears_the_output_it_removes(api):
    for name in ("a", "b", "c", "d"):
        api.make(name)
    assert_null(api("PUT", "/acq/output", {"name": "a"}))
    assert api.output() == "a"
    # Removing another acquisition keeps the output.
    assert_null(api("DELETE", "/acq", {"name": "c"}))
    assert api.output() == "a"
    assert_null(api("DELETE", "/acq", {"name": "a"}))
    assert api.output() is None
    assert not os.path.exists(os.path.join(api.root, "a"))

    # Under another spelling of its name the output is cleared as well.
    assert_null(api("PUT", "/acq/output", {"name": "b"}))
    assert_null(api("DELETE", "/acq", {"name": "./b"}))
    assert not os.path.exists(os.path.join(api.root, "b"))
    assert api.output() is None
    assert api.names() == ["d"]


# ---- GET and PUT "/acq/output" ----------------------------------------------------------------


def test_output_set_get_clear(api):
    assert_json(api("GET", "/acq/output"), {"name": None})
    assert_null(api("PUT", "/acq/output"))  # clearing without an output
    api.make("a")
    api.make("b")
    assert_null(api("PUT", "/acq/output", {"name": "a"}))
    assert_json(api("GET", "/acq/output"), {"name": "a"})
    os.makedirs(os.path.join(api.root, "plain"))
    for name, error_id in (("missing", 9), ("plain", 9), ("", 9), (".", 9), ("..", 9),
                           ("../root/a", 8)):
        assert_error(api("PUT", "/acq/output", {"name": name}), error_id)
        assert api.output() == "a"
    assert_null(api("PUT", "/acq/output", {"name": "b"}))
    assert api.output() == "b"
    assert_null(api("PUT", "/acq/output"))
    assert_json(api("GET", "/acq/output"), {"name": None})


def test_worker_without_reply_is_answered_timeout(api):
    api.make("a")
    assert_null(api("PUT", "/acq/output", {"name": "a"}))
    status, ctype, body = api("PUT", "/server/shutdown")
    assert (status, body) == (200, b"")
    answers = {}

    def ask(key, method, query):
        answers[key] = api(method, "/acq" if key == "delete" else "/acq/output", query)

    threads = [threading.Thread(target=ask, args=a) for a in
               [("get", "GET", None), ("set", "PUT", {"name": "a"}), ("delete", "DELETE", {"name": "a"})]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for key in ("get", "set", "delete"):
        assert_error(answers[key], 13)
    assert os.path.exists(os.path.join(api.root, "a"))  # nothing removed without the worker
    # The server goes on serving.
    assert api.names() == ["a"]


# ---- GET "/acq/list" ---------------------------------------------------------------------------


def test_list_names_acquisitions_in_directory_order(api):
    assert_json(api("GET", "/acq/list"), {"acquisitions": []})
    for i in range(45):
        api.make(f"acq{i:02d}")
    os.makedirs(os.path.join(api.root, "plain"))
    with open(os.path.join(api.root, "file"), "w") as f:
        f.write("x")
    api.make("acq00/nested")
    os.mkdir(os.path.join(api.root.encode(), b"bad\xff"))
    with open(os.path.join(api.root.encode(), b"bad\xff", b"metadata.yml"), "w") as f:
        f.write(METADATA)
    expected = [n.decode() for n in os.listdir(api.root.encode())
                if n.startswith(b"acq") and b"\xff" not in n]
    assert len(expected) == 45
    assert api.names() == expected


def test_list_of_a_missing_root_is_empty(api):
    os.rename(api.root, api.root + ".gone")
    assert_json(api("GET", "/acq/list"), {"acquisitions": []})
    assert_json(api("GET", "/acq/show-all"), {})


# ---- PUT "/acq/move" ---------------------------------------------------------------------------


def test_move(api, tmp_path):
    api.make("a")
    api.make("taken")
    os.makedirs(os.path.join(api.root, "plain"))
    cases = [
        ({"source_name": "plain", "dest_name": "x"}, 8),
        ({"source_name": "missing", "dest_name": "x"}, 8),
        ({"source_name": "a", "dest_name": "taken"}, 1),
        ({"source_name": "a", "dest_name": "no/parent"}, 0),
        # Names that leave the root are refused.
        ({"source_name": "a", "dest_name": "../away"}, 8),
        ({"source_name": "a", "dest_name": str(tmp_path / "away")}, 8),
        ({"source_name": "../root/a", "dest_name": "b"}, 8),
    ]
    for query, error_id in cases:
        assert_error(api("PUT", "/acq/move", query), error_id)
    assert sorted(api.names()) == ["a", "taken"]
    assert not (tmp_path / "away").exists()

    for same in ("a", "./a", "a/"):
        assert_null(api("PUT", "/acq/move", {"source_name": "a", "dest_name": same}))
    assert sorted(api.names()) == ["a", "taken"]
    assert_null(api("PUT", "/acq/move", {"source_name": "a", "dest_name": "b"}))
    assert sorted(api.names()) == ["b", "taken"]
    assert os.path.exists(os.path.join(api.root, "b", "metadata.yml"))
    status, _, body = api("PUT", "/acq/move", {"source_name": "b"})
    assert (status, body) == (400, b"Failed to deserialize query string: missing field `dest_name`")


# ---- GET "/acq/show", "/acq/show-all" ----------------------------------------------------------


def test_show_each_detail(api):
    events = [bytes([i]) * (10 + i) for i in range(7)]
    path = api.make("rec", [events[:3], events[3:]])
    with open(os.path.join(path, "metadata.yml"), encoding="utf-8") as f:
        meta = f.read()
    size = sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))
    full = {"path": path, "metadata": meta, "len": 7, "chunk_count": 2, "total_size": size}
    for key in full:
        for value, on in (("1", True), ("7", True), ("0", False)):
            expected = {k: None for k in full}
            if on:
                expected[key] = full[key]
            assert_json(api("GET", "/acq/show", {"name": "rec", key: value}), expected)
    assert_json(api("GET", "/acq/show", {"name": "rec", **{k: 1 for k in full}}), full)

    for bad in ("true", "-1", ""):
        status, ctype, body = api("GET", "/acq/show", {"name": "rec", "len": bad})
        assert (status, ctype) == (400, "text/plain; charset=utf-8")
        assert body.startswith(b"Failed to deserialize query string: ")

    os.makedirs(os.path.join(api.root, "plain"))
    for name in ("plain", "missing"):
        assert_error(api("GET", "/acq/show", {"name": name}), 9)


def test_show_of_unreadable_metadata_is_unknown(api):
    path = api.make("rec")
    with open(os.path.join(path, "metadata.yml"), "wb") as f:
        f.write(b"params: \xff\xfe\n")
    assert_error(api("GET", "/acq/show", {"name": "rec", "metadata": 1}), 0)
    assert_json(api("GET", "/acq/show", {"name": "rec", "len": 1}),
                {"path": None, "metadata": None, "len": 0, "chunk_count": None, "total_size": None})


def test_show_all(api):
    assert_json(api("GET", "/acq/show-all"), {})
    a = api.make("a", [[b"12345"]])
    b = api.make("b")
    os.makedirs(os.path.join(api.root, "plain"))
    assert_json(api("GET", "/acq/show-all", {"len": 1, "path": 1}), {
        "a": {"path": a, "metadata": None, "len": 1, "chunk_count": None, "total_size": None},
        "b": {"path": b, "metadata": None, "len": 0, "chunk_count": None, "total_size": None},
    })
    with open(os.path.join(b, "metadata.yml"), "wb") as f:
        f.write(b"\xff")
    assert_error(api("GET", "/acq/show-all", {"metadata": 1}), 0)
    status, _, body = api("GET", "/acq/show-all", {"chunk_count": 1})
    assert status == 200
    assert {k: v["chunk_count"] for k, v in json.loads(body).items()} == {"a": 1, "b": 0}


# ---- GET "/acq/event" --------------------------------------------------------------------------


def test_event_returns_each_event(api):
    rng = random.Random(5)
    chunks = [[bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))) for _ in range(n)]
              for n in (4, 1, 3)]
    api.make("rec", chunks)
    events = [e for c in chunks for e in c]
    for i, ev in enumerate(events):
        assert api("GET", "/acq/event", {"acquisition": "rec", "index": i}) == \
            (200, "application/octet-stream", ev)
    assert_error(api("GET", "/acq/event", {"acquisition": "rec", "index": len(events)}), 10)
    assert_error(api("GET", "/acq/event", {"acquisition": "rec", "index": 2**64 - 1}), 10)
    api.make("empty")
    assert_error(api("GET", "/acq/event", {"acquisition": "empty", "index": 0}), 10)
    assert_error(api("GET", "/acq/event", {"acquisition": "missing", "index": 0}), 9)
    status, _, body = api("GET", "/acq/event", {"acquisition": "rec", "index": 2**64})
    assert (status, body) == (
        400, b"Failed to deserialize query string: number too large to fit in target type")


@pytest.mark.parametrize("name,spoil", [
    ("1.bin", lambda path: None),
    ("1.bin", os.mkdir),
    ("1.bin", os.mkfifo),
    ("1.idx", os.mkdir),
    ("1.idx", os.mkfifo),
], ids=["bin missing", "bin a directory", "bin a fifo", "idx a directory", "idx a fifo"])
def test_event_past_a_chunk_file_missing_or_no_regular_file(api, name, spoil):
    chunks = [[b"e0", b"e1", b"e2"], [b"e3", b"e4"], [b"e5", b"e6"]]
    path = api.make("rec", chunks)
    spoilt = os.path.join(path, name)
    os.remove(spoilt)
    spoil(spoilt)
    try:
        assert_json(api("GET", "/acq/show", {"name": "rec", "len": 1, "chunk_count": 1}),
                    {"path": None, "metadata": None, "len": 3, "chunk_count": 1, "total_size": None})
        for i in range(8):
            answer = api("GET", "/acq/event", {"acquisition": "rec", "index": i})
            if i < 3:
                assert answer == (200, "application/octet-stream", chunks[0][i])
            else:
                assert_error(answer, 10)
        for _ in range(100):
            for i in (3, 5):
                assert_error(api("GET", "/acq/event", {"acquisition": "rec", "index": i}), 10)
        assert descriptors_into(path) == []
    finally:
        if spoil is os.mkfifo:  # a read left waiting for a writer is let go, so the server stops
            os.close(os.open(spoilt, os.O_RDWR | os.O_NONBLOCK))


# ---- GET and PUT "/acq/misc-data" --------------------------------------------------------------


KINDS = ["readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"]


def test_misc_data_round_trip(api):
    api.make("rec")
    rng = random.Random(7)
    bodies = {kind: bytes(rng.randrange(256) for _ in range(n))
              for kind, n in zip(KINDS, (3, 100_000, 1, 17))}
    bodies["pedestals_calibration"] = os.urandom(6 * 1024 * 1024)  # several MB
    for kind, body in bodies.items():
        assert_null(api("PUT", "/acq/misc-data", {"acquisition": "rec", "type": kind}, body,
                        {"Content-Type": "application/octet-stream"}))
    for kind, body in bodies.items():
        assert api("GET", "/acq/misc-data", {"acquisition": "rec", "type": kind}) == \
            (200, "application/octet-stream", body)
        with open(os.path.join(api.root, "rec", kind), "rb") as f:
            assert f.read() == body
    # Replacing with an empty body leaves an empty file.
    assert_null(api("PUT", "/acq/misc-data", {"acquisition": "rec", "type": "timing_calibration"}, b""))
    assert api("GET", "/acq/misc-data", {"acquisition": "rec", "type": "timing_calibration"}) == \
        (200, "application/octet-stream", b"")


def test_misc_data_refusals(api, tmp_path):
    api.make("rec")
    os.makedirs(os.path.join(api.root, "plain"))
    outside = tmp_path / "outside"
    acqfixture.write_acquisition(str(outside), acqfixture.pelic_params(), [])
    cases = [
        # (method, acquisition, type, error id)
        ("GET", "rec", "Readout_metadata", 1),
        ("GET", "missing", "PEDESTALS_CALIBRATION", 1),
        ("GET", "rec", "readout_metadata", 1),  # never written
        ("GET", "missing", "readout_metadata", 9),
        ("GET", "plain", "readout_metadata", 9),
        ("PUT", "rec", "timing", 1),
        ("PUT", "missing", "timing_calibration", 9),
        ("PUT", "plain", "timing_calibration", 9),
        ("PUT", "../outside", "timing_calibration", 8),
        ("PUT", str(outside), "timing_calibration", 8),
    ]
    for method, acq, kind, error_id in cases:
        answer = api(method, "/acq/misc-data", {"acquisition": acq, "type": kind}, b"data")
        assert_error(answer, error_id)
    assert os.listdir(os.path.join(api.root, "plain")) == []
    assert sorted(os.listdir(outside)) == ["metadata.yml"]
    assert not os.path.exists(os.path.join(api.root, "missing"))
    status, _, body = api("GET", "/acq/misc-data", {"acquisition": "rec"})
    assert (status, body) == (400, b"Failed to deserialize query string: missing field `type`")


def test_documented_spellings_are_not_served(api):
    for path in ("/acq/show_all", "/acq/misc_data?acquisition=a&type=readout_metadata"):
        status, _, _ = api("GET", path)
        assert status == 404
    status, _, _ = api("PATCH", "/acq/misc-data")
    assert status == 405


# ---- recording ---------------------------------------------------------------------------------


def test_recorded_events_read_back_byte_for_byte(api):
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.1", 0))
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver_addr = receiver.getsockname()
    receiver.close()
    try:
        status, _, _ = api("PUT", "/connection/udp", {
            "board": "127.0.0.1:%d" % board.getsockname()[1],
            "receiver": "127.0.0.1:%d" % receiver_addr[1]})
        if status == 404:
            pytest.skip("the connection routes are not served by this build")
        assert status == 200
        assert_null(api("PUT", "/server/data-format",
                        {"model": "pelicv3", "events": "DEADBEEF", "answers": "cafe"}))
        assert_null(api.create("rec"))
        assert_null(api("PUT", "/acq/output", {"name": "rec"}))
        # A reader opened before the recording starts sees what it records.
        reader = zoviveve.Acquisition(os.path.join(api.root, "rec"))
        assert len(reader) == 0

        rng = random.Random(11)
        stop = bytes.fromhex("deadbeef")
        events = [bytes(rng.randrange(0x80) for _ in range(rng.randrange(20, 400))) + stop
                  for _ in range(200)]
        for n, ev in enumerate(events):
            # Each datagram starts with a 16-byte header that is not event data.
            board.sendto(struct.pack(">I", n) * 4 + ev, receiver_addr)

        deadline = time.monotonic() + 10
        while True:
            status, _, body = api("GET", "/acq/show", {"name": "rec", "len": 1})
            assert status == 200
            if json.loads(body)["len"] >= len(events) or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        assert json.loads(body)["len"] == len(events)
        assert len(reader) == len(events)
        assert [reader.raw_event(i)["rawdata"] for i in range(len(events))] == events
        for i in (0, len(events) // 2, len(events) - 1):
            assert api("GET", "/acq/event", {"acquisition": "rec", "index": i}) == \
                (200, "application/octet-stream", events[i])

        # Once the output is cleared the chunk is final: every event reads back.
        assert_null(api("PUT", "/acq/output"))
        for i, ev in enumerate(events):
            assert api("GET", "/acq/event", {"acquisition": "rec", "index": i}) == \
                (200, "application/octet-stream", ev), i
        assert_error(api("GET", "/acq/event", {"acquisition": "rec", "index": len(events)}), 10)
    finally:
        board.close()
