"""Class Acquisition and its event iterator."""
import gzip
import os
import pickle
import sys

import pytest

import zoviveve
from acqfixture import (descriptors_into, ferrow_event, pelic_params, pelicv3_grid, time_axis,
                        umbrixv1_event, vantorv3_event, zintrav1_event)


def grid_events(n, channels=2, labels=(0, 1), samples=4):
    out = []
    for i in range(n):
        ev, data, wl = pelicv3_grid(channels, list(labels), samples, seed=i)
        out.append((ev, data, wl))
    return out


@pytest.fixture
def ten(make_acq):
    """Ten Pelicv3 events over two chunks (6 + 4) and their expected dictionaries."""
    events = grid_events(10)
    params = pelic_params(channels=2, samples=4)
    path = make_acq(params, [[e[0] for e in events[:6]], [e[0] for e in events[6:]]], name="run7")
    expected = [{"data": d, "window_labels": wl, "time": [time_axis(l, 256, 4) for l in wl], "timing": None}
                for _, d, wl in events]
    return path, expected, events


def test_construction_errors(tmp_path, make_acq):
    with pytest.raises(FileNotFoundError) as info:
        zoviveve.Acquisition(str(tmp_path))  # no metadata.yml
    assert info.value.args == ("Invalid path",)
    with pytest.raises(TypeError, match="argument 'root'"):
        zoviveve.Acquisition(b"/tmp")
    with pytest.raises(TypeError):
        zoviveve.Acquisition()
    path = make_acq(pelic_params(), [[]])
    assert zoviveve.Acquisition(root=path).path == path


def test_properties(ten, tmp_path):
    path, _, _ = ten
    acq = zoviveve.Acquisition(path + os.sep)
    assert acq.is_valid is True
    assert acq.path == path + os.sep
    assert acq.name == "run7"
    assert acq.chunk_count == 2
    assert acq.metadata == {"params": pelic_params(channels=2, samples=4), "registers": {}}
    assert acq.metadata is acq.metadata
    assert acq.params == pelic_params(channels=2, samples=4)
    assert acq.readout_metadata is None and acq.pedestals_calibration is None
    assert acq.adc_to_mv_calibration is None and acq.timing_calibration is None
    os.remove(os.path.join(path, "metadata.yml"))
    assert acq.is_valid is False
    assert len(acq) == 10  # still readable event by event


def test_params_follow_the_metadata_object_but_not_the_parser(ten):
    path, expected, _ = ten
    acq = zoviveve.Acquisition(path)
    acq.metadata["params"] = {"model": "nothing"}
    assert acq.params == {"model": "nothing"}
    assert acq[0] == expected[0]
    del acq.metadata["params"]
    with pytest.raises(KeyError) as info:
        acq.params
    assert info.value.args == ("params",)


def test_side_data_through_python_gzip_and_pickle(ten):
    path, _, _ = ten
    acq = zoviveve.Acquisition(path)
    table = {"data": [[[1.5, 2]]], "note": "x"}
    with open(os.path.join(path, "pedestals_calibration"), "wb") as f:
        f.write(gzip.compress(pickle.dumps(table)))
    with open(os.path.join(path, "timing_calibration"), "wb") as f:
        f.write(b"not gzip")
    assert acq.pedestals_calibration == table
    assert acq.pedestals_calibration is not acq.pedestals_calibration  # reread every time
    with pytest.raises(gzip.BadGzipFile):
        acq.timing_calibration


def test_len_int_and_slice_subscripts(ten):
    path, expected, _ = ten
    acq = zoviveve.Acquisition(path)
    assert len(acq) == 10
    assert acq[0] == expected[0]
    assert acq[7] == expected[7]  # second chunk
    assert list(acq[0]) == ["data", "window_labels", "time", "timing"]
    cases = [
        (slice(None), expected),
        (slice(-1, None), expected[-1:]),
        (slice(5, 2), []),
        (slice(0, 10 ** 9), expected),
        (slice(-10 ** 30, 10 ** 30), expected),
        (slice(1, 9, 3), expected[1:9:3]),
        (slice(3, None, sys.maxsize), expected[3:4]),
        (slice(20, 30), []),
    ]
    for s, want in cases:
        assert acq[s] == want, s


@pytest.mark.parametrize("key, exc, text", [
    (-1, IndexError, "index out of bounds"),
    (-(2 ** 70), TypeError, "index must be an int or a slice"),
    (2 ** 63, TypeError, "index must be an int or a slice"),
    (10, IndexError, "Index out of bounds"),
    (2 ** 63 - 1, IndexError, "Index out of bounds"),
    (slice(None, None, -1), IndexError, "index out of bounds"),
    (slice(5, 2, -1), IndexError, "index out of bounds"),
    ("0", TypeError, "index must be an int or a slice"),
    (1.0, TypeError, "index must be an int or a slice"),
    (None, TypeError, "index must be an int or a slice"),
])
def test_subscript_errors(ten, key, exc, text):
    acq = zoviveve.Acquisition(ten[0])
    with pytest.raises(exc) as info:
        acq[key]
    assert type(info.value) is exc
    assert info.value.args == (text,)


def test_slice_with_zero_step_is_pythons_value_error(ten):
    with pytest.raises(ValueError):
        zoviveve.Acquisition(ten[0])[::0]


def test_slice_stops_at_first_failure_while_iteration_stops_silently(make_acq):
    events = [e[0] for e in grid_events(10)]
    events[4] = b"\x00" * 6  # not a whole event
    acq = zoviveve.Acquisition(make_acq(pelic_params(channels=2), [events]))
    with pytest.raises(Exception) as info:
        acq[0:10]
    assert type(info.value).__name__ == "ParsingError"
    got = list(iter(acq))
    assert len(got) == 4
    assert got == acq[0:4]


def test_iterator_retries_the_same_event(tmp_path):
    import acqfixture
    path = str(tmp_path / "growing")
    ev = grid_events(3)
    acqfixture.write_acquisition(path, pelic_params(channels=2), [[ev[0][0]]])
    acq = zoviveve.Acquisition(path)
    it = iter(acq)
    assert iter(it) is it
    assert type(it).__name__ == "IterEvents"
    assert type(it).__doc__ == "Iterator over events in an acquisition"
    assert next(it)["window_labels"] == ev[0][2]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    # The recording goes on: a second chunk appears.
    import shutil
    other = str(tmp_path / "other")
    acqfixture.write_acquisition(other, pelic_params(channels=2), [[ev[1][0], ev[2][0]]])
    shutil.copy(os.path.join(other, "0.bin"), os.path.join(path, "1.bin"))
    shutil.copy(os.path.join(other, "0.idx"), os.path.join(path, "1.idx"))
    assert next(it)["data"] == ev[1][1]
    assert next(it)["data"] == ev[2][1]
    with pytest.raises(StopIteration):
        next(it)


def test_iter_events_constructor(ten):
    acq = zoviveve.Acquisition(ten[0])
    IterEvents = type(iter(acq))
    it = IterEvents(acq)
    assert [e["data"] for e in it] == [e["data"] for e in ten[1]]
    it2 = IterEvents(acq=acq)
    assert next(it2) == ten[1][0]
    with pytest.raises(TypeError, match="argument 'acq'"):
        IterEvents(5)


def test_raw_event(ten):
    path, _, events = ten
    acq = zoviveve.Acquisition(path)
    assert acq.raw_event(3) == {"rawdata": events[3][0], "pkg_num": 3, "event_num": 3}
    assert list(acq.raw_event(index=7)) == ["rawdata", "pkg_num", "event_num"]
    assert acq.raw_event(True)["pkg_num"] == 1
    with pytest.raises(IndexError) as info:
        acq.raw_event(10)
    assert info.value.args == ("Index out of bounds",)


@pytest.mark.parametrize("method", ["raw_event", "parsed_event"])
def test_index_argument_conversion(ten, method):
    fn = getattr(zoviveve.Acquisition(ten[0]), method)
    with pytest.raises(TypeError, match="argument 'index'"):
        fn("1")
    with pytest.raises(TypeError, match="argument 'index'"):
        fn(1.0)
    with pytest.raises(OverflowError, match="argument 'index'"):
        fn(-1)
    with pytest.raises(OverflowError, match="argument 'index'"):
        fn(2 ** 64)
    with pytest.raises(IndexError):
        fn(2 ** 64 - 1)


def test_dictionaries_of_each_family(make_acq):
    s = 32
    um_vals = [[(c * 100 + k + 1) for k in range(s)] for c in range(3)]
    umbrix = umbrixv1_event([(0, 10, 0x123456, um_vals[0]), (0, 11, 7, um_vals[1]), (2, 12, 16777215, um_vals[2])])
    path = make_acq({"model": "divavir1_evora2", "channels": 3, "windows": 64, "samples": s}, [[umbrix]])
    d = zoviveve.Acquisition(path)[0]
    assert d["data"] == [um_vals[0] + um_vals[1], [], um_vals[2]]
    assert all(type(v) is float for v in d["data"][0])
    assert d["window_labels"] == [[10, 11], [], [12]]
    assert d["timing"] == [[0x123456, 7], [], [16777215]]
    assert d["time"] == [list(range(2 * s)), [], list(range(2 * s, 3 * s))]

    z = zintrav1_event(1, [(0, 3, [1, 2, 3, 4]), (1, 3, [5, 6, 7, 8]), (2, 3, [9, 9, 9, 9]), (3, 3, [0, 0, 0, 1])], 4)
    path = make_acq({"model": "zintra", "channels": 8, "windows": 64, "samples": 4}, [[z]])
    d = zoviveve.Acquisition(path)[0]
    assert d["data"][4:8] == [[1, 2, 3, 4], [5, 6, 7, 8], [9, 9, 9, 9], [0, 0, 0, 1]]
    assert d["window_labels"][4] == [3] and d["window_labels"][0] == []
    assert d["timing"] is None

    v = vantorv3_event([[(0, 5, [1] * 4), (1, 5, [2] * 4)], [(0, 6, [3] * 4), (1, 6, [4] * 4)]], 4)
    path = make_acq({"model": "vantorv3", "channels": 2, "windows": 8, "samples": 4}, [[v]])
    d = zoviveve.Acquisition(path)[0]
    assert d["data"] == [[1] * 4 + [3] * 4, [2] * 4 + [4] * 4]
    assert d["window_labels"] == [[5, 6], [5, 6]]

    f = ferrow_event([(0, [(0, 7, [1, 2, 3, 4])]), (1, [(2, 8, [5, 6, 7, 8])])], 4)
    path = make_acq({"model": "ferrow_pelic", "channels": 8, "windows": 256, "samples": 4}, [[f]])
    d = zoviveve.Acquisition(path)[0]
    assert d["data"][0] == [1, 2, 3, 4] and d["data"][6] == [5, 6, 7, 8]
    assert d["window_labels"][6] == [8]

    path = make_acq(pelic_params(channels=2, model="tesmov2"), [[grid_events(1)[0][0]]])
    d = zoviveve.Acquisition(path)[0]
    assert d["window_labels"] == [[0, 1], [0, 1]] and d["timing"] is None


def test_iteration_over_a_copy_sharing_metadata(ten):
    acq = zoviveve.Acquisition(ten[0])
    it = iter(acq)
    next(it)
    # The iterator's acquisition is another object over the same directory and metadata.
    acq.metadata["extra"] = 1
    assert [e["data"] for e in it] == [e["data"] for e in ten[1][1:]]


def test_reader_follows_appends_moves_and_deletion(tmp_path):
    import acqfixture
    import shutil
    import struct
    ev = [e[0] for e in grid_events(6)]
    path = str(tmp_path / "live")
    acqfixture.write_acquisition(path, pelic_params(channels=2), [[ev[0]]])
    acq = zoviveve.Acquisition(path)
    assert acq.raw_event(0)["rawdata"] == ev[0]
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(1)

    def append(n, event):
        # The writer's order: the event's bytes first, then its record.
        with open(os.path.join(path, f"{n}.bin"), "ab") as b:
            offset = b.tell()
            b.write(event)
        with open(os.path.join(path, f"{n}.idx"), "ab") as i:
            i.write(struct.pack("<II", offset, len(event)))

    append(0, ev[1])
    assert len(acq) == 2
    assert acq.raw_event(1)["rawdata"] == ev[1]
    append(0, ev[2])  # unseen by the reader when the next chunk starts
    with open(os.path.join(path, "1.bin"), "wb") as b:
        b.write(struct.pack("<II", 1, 0))
    open(os.path.join(path, "1.idx"), "wb").close()
    append(1, ev[3])
    assert [acq.raw_event(i)["rawdata"] for i in (3, 2)] == [ev[3], ev[2]]
    assert acq[3]["data"] == grid_events(4)[3][1]
    assert len(acq) == 4
    it = iter(acq)
    assert len(list(it)) == 4
    append(1, ev[4])
    assert next(it)["data"] == grid_events(5)[4][1]

    moved = str(tmp_path / "moved")
    os.rename(path, moved)
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(0)
    assert len(acq) == 0
    assert not acq.is_valid
    os.rename(moved, path)
    assert acq.raw_event(4)["rawdata"] == ev[4]
    shutil.rmtree(path)
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(0)
    assert len(acq) == 0


# --- open files and fresh counts -------------------------------------------------------------

def run_child(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter (its own descriptor limit, its own crashes, its own
    hangs) and returns what it printed as JSON."""
    import json
    import subprocess
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=timeout)
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])


SCAN_UNDER_A_LOW_LIMIT = r"""
import json, os, resource, sys
import zoviveve
root = sys.argv[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (200, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
acqs = zoviveve.list_acquisitions(root)  # every object stays alive until the end
ok, failures = 0, []
for acq in acqs:
    try:
        ok += acq.raw_event(0)["rawdata"] == ("event of " + acq.name).encode()
    except Exception as e:
        failures.append(repr(e))
held = 0
for fd in os.listdir("/proc/self/fd"):
    try:
        held += os.readlink("/proc/self/fd/" + fd).startswith(root + os.sep)
    except OSError:
        pass
try:
    with open(os.path.join(root, "after-the-scan"), "w") as f:
        f.write("x")
    opened = True
except OSError as e:
    opened = repr(e)
print(json.dumps({"acquisitions": len(acqs), "ok": ok, "failures": failures[:3],
                  "held": held, "opened": opened}))
"""


def test_a_scan_of_many_acquisitions_under_a_low_descriptor_limit(tmp_path):
    import acqfixture
    for k in range(150):
        name = f"run{k:03}"
        acqfixture.write_acquisition(str(tmp_path / name), pelic_params(), [[f"event of {name}".encode()]])
    got = run_child(SCAN_UNDER_A_LOW_LIMIT, tmp_path)
    assert got["acquisitions"] == 150
    assert got["failures"] == [] and got["ok"] == 150
    # The objects hold no files: what stays open does not grow with their number.
    assert got["held"] < 100
    assert got["opened"] is True


OUT_OF_DESCRIPTORS = r"""
import errno, json, os, resource, sys
import zoviveve
acq = zoviveve.Acquisition(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
filler = []
try:
    while True:
        filler.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
result = {}
try:
    acq.raw_event(0)
    result["raised"] = None
except Exception as e:
    cause = e.__cause__
    result = {"raised": type(e).__name__, "args": list(e.args),
              "cause_errno": getattr(cause, "errno", None), "emfile": errno.EMFILE}
result["len"] = len(acq)  # counting needs no descriptor
for fd in filler:
    os.close(fd)
result["after"] = acq.raw_event(0)["rawdata"].decode()
print(json.dumps(result))
"""


def test_running_out_of_descriptors_is_no_missing_event(make_acq):
    path = make_acq(pelic_params(), [[b"first", b"second"]])
    got = run_child(OUT_OF_DESCRIPTORS, path)
    assert got["raised"] is not None and got["raised"] != "IndexError", got
    assert got["args"] == ["Invalid path"]
    assert got["cause_errno"] == got["emfile"]
    assert got["len"] == 2
    assert got["after"] == "first"


def test_chunk_files_replaced_under_an_object_are_read_afresh(tmp_path):
    import acqfixture
    path = str(tmp_path / "run")
    acqfixture.write_acquisition(path, pelic_params(), [[b"old-0"]])
    acq = zoviveve.Acquisition(path)
    assert acq.raw_event(0)["rawdata"] == b"old-0"
    assert len(acq) == 1

    def replace_chunk(events, which=(".bin", ".idx")):
        # As a copy tool or a sync does: write a new file, then rename it over the old one.
        other = str(tmp_path / f"copy{replace_chunk.n}")
        replace_chunk.n += 1
        acqfixture.write_acquisition(other, pelic_params(), [events])
        for ext in which:
            os.replace(os.path.join(other, "0" + ext), os.path.join(path, "0" + ext))
    replace_chunk.n = 0

    replace_chunk([b"new-0", b"new-1", b"new-2"])
    assert len(acq) == 3
    assert acq.chunk_count == 1
    assert [acq.raw_event(i)["rawdata"] for i in range(3)] == [b"new-0", b"new-1", b"new-2"]
    # A data file replaced alone (same length, same index): its new bytes are read.
    replace_chunk([b"NEW-0", b"NEW-1", b"NEW-2"], which=(".bin",))
    assert acq.raw_event(1)["rawdata"] == b"NEW-1"
    # Replaced by a shorter copy: the events past it are gone.
    replace_chunk([b"short"])
    assert len(acq) == 1
    assert acq.raw_event(0)["rawdata"] == b"short"
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(1)
    assert not [d for d in descriptors_into(path) if d.endswith("(deleted)")]


def test_an_object_outlives_the_deletion_of_its_acquisition(tmp_path):
    import acqfixture
    import shutil
    path = str(tmp_path / "run")
    acqfixture.write_acquisition(path, pelic_params(), [[b"a0", b"a1"], [b"a2"]])
    acq = zoviveve.Acquisition(path)
    assert [acq.raw_event(i)["rawdata"] for i in (2, 0)] == [b"a2", b"a0"]
    shutil.rmtree(path)
    assert len(acq) == 0
    assert acq.chunk_count == 0
    assert not acq.is_valid
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        acq.raw_event(0)
    assert list(iter(acq)) == []
    # Nothing of the deleted files is kept open.
    assert descriptors_into(path) == []
    # Another acquisition made under the same path is read from its own files.
    acqfixture.write_acquisition(path, pelic_params(), [[b"b0"]])
    assert len(acq) == 1
    assert acq.raw_event(0)["rawdata"] == b"b0"


def test_a_forked_child_leaves_the_parents_view_of_changes_alone(tmp_path):
    import acqfixture
    import struct
    path = str(tmp_path / "run")
    acqfixture.write_acquisition(path, pelic_params(), [[b"e0"], [b"e1"]])
    acq = zoviveve.Acquisition(path)
    assert len(acq) == 2 and acq.raw_event(1)["rawdata"] == b"e1"
    # Chunk 0 grows in place, after which a child made by fork() reads the same acquisition.
    with open(os.path.join(path, "0.bin"), "ab") as b:
        offset = b.tell()
        b.write(b"e0b")
    with open(os.path.join(path, "0.idx"), "ab") as i:
        i.write(struct.pack("<II", offset, 3))
    pid = os.fork()
    if pid == 0:
        try:
            ok = len(acq) == 3 and acq.raw_event(1)["rawdata"] == b"e0b"
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    # The parent sees the change as well: the numbering of chunk 1 moved on by one.
    assert len(acq) == 3
    assert [acq.raw_event(i)["rawdata"] for i in range(3)] == [b"e0", b"e0b", b"e1"]


def test_a_deleted_acquisition_leaves_no_open_file_behind(tmp_path):
    import acqfixture
    import shutil
    path = str(tmp_path / "run")
    acqfixture.write_acquisition(path, pelic_params(), [[b"a0", b"a1"], [b"a2"]])
    acq = zoviveve.Acquisition(path)
    assert [acq.raw_event(i)["rawdata"] for i in (2, 0)] == [b"a2", b"a0"]
    assert len(acq) == 3
    del acq
    shutil.rmtree(path)
    # The disk space of the deleted files is given back: no descriptor keeps them.
    assert descriptors_into(path) == []


def cut_index_through_a_hard_link(tmp_path, path):
    """Chunk 0's index changed in place through a link in another directory."""
    os.mkdir(tmp_path / "elsewhere")
    link = str(tmp_path / "elsewhere" / "index")
    os.link(os.path.join(path, "0.idx"), link)
    with open(link, "r+b") as f:
        f.truncate(8)
    return [b"e0"]


def replace_index_alone(tmp_path, path):
    """Chunk 0's index replaced by another one over the same data file: its records only."""
    import struct
    with open(os.path.join(path, "0.idx"), "rb") as f:
        records = [struct.unpack("<II", f.read(8)) for _ in range(3)]
    with open(str(tmp_path / "new.idx"), "wb") as f:
        for r in (records[2], records[0]):
            f.write(struct.pack("<II", *r))
    os.replace(str(tmp_path / "new.idx"), os.path.join(path, "0.idx"))
    return [b"e2", b"e0"]


@pytest.mark.parametrize("change", [cut_index_through_a_hard_link, replace_index_alone])
def test_a_changed_index_is_seen_by_the_next_call(tmp_path, change):
    import acqfixture
    path = str(tmp_path / "run")
    acqfixture.write_acquisition(path, pelic_params(), [[b"e0", b"e1", b"e2"]])
    old = zoviveve.Acquisition(path)
    assert len(old) == 3 and old.raw_event(2)["rawdata"] == b"e2"
    expected = change(tmp_path, path)
    for acq in (old, zoviveve.Acquisition(path)):
        assert len(acq) == len(expected)
        assert [acq.raw_event(i)["rawdata"] for i in range(len(expected))] == expected
        with pytest.raises(IndexError, match="^Index out of bounds$"):
            acq.raw_event(len(expected))


SPOILT_CHUNK = r"""
import json, os, sys
import zoviveve
if os.geteuid() == 0:
    # Root reads any file whatever its permissions: give up the two capabilities behind that.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this process
    data = (ctypes.c_uint32 * 6)()  # effective, permitted, inheritable; twice
    assert libc.capget(header, data) == 0
    data[0] &= ~((1 << 1) | (1 << 2))  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
    assert libc.capset(header, data) == 0
acq = zoviveve.Acquisition(sys.argv[1])


def outcome(i):
    try:
        return acq.raw_event(i)["rawdata"].decode()
    except Exception as e:
        return type(e).__name__


before = len(os.listdir("/proc/self/fd"))
for _ in range(100):
    got = {"len": len(acq), "chunk_count": acq.chunk_count,
           "events": [outcome(i) for i in range(int(sys.argv[2]))]}
got["descriptors_added"] = len(os.listdir("/proc/self/fd")) - before
print(json.dumps(got))
"""

SPOILS = {
    "missing": os.remove,
    "a directory": lambda path: (os.remove(path), os.mkdir(path)),
    "a fifo": lambda path: (os.remove(path), os.mkfifo(path)),
    "unreadable": lambda path: os.chmod(path, 0),
}


@pytest.mark.parametrize("name,spoil", [("1.bin", "missing"), ("1.bin", "a directory"),
                                        ("1.bin", "a fifo"), ("1.idx", "a directory"),
                                        ("1.idx", "a fifo"), ("1.bin", "unreadable"),
                                        ("1.idx", "unreadable")])
def test_a_chunk_file_that_cannot_be_read_ends_the_chunks(tmp_path, name, spoil):
    """Chunk 1 spoilt between two whole chunks (a file missing, unreadable, a directory or a
    fifo): len, chunk_count and every read end the chunks there (no index reaches an event of
    chunk 2), a fifo is not waited on (the child is bounded), and 100 rounds of reads leave no
    descriptor open."""
    import acqfixture
    path = str(tmp_path / "run")
    acqfixture.write_acquisition(path, pelic_params(),
                                 [[b"e0", b"e1", b"e2"], [b"e3", b"e4"], [b"e5", b"e6"]])
    SPOILS[spoil](os.path.join(path, name))
    got = run_child(SPOILT_CHUNK, path, 8, timeout=30)
    assert got == {"len": 3, "chunk_count": 1, "events": ["e0", "e1", "e2"] + ["IndexError"] * 5,
                   "descriptors_added": 0}
