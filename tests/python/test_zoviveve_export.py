"""export_csv: files, byte-exact content, number forms, pedestal tables and their refusals."""
import gzip
import os
import pickle
import struct
import zlib

import pytest

import zoviveve
from acqfixture import pelic_params, pelicv3_event, pelicv3_grid, umbrixv1_event

HEADER1 = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def write_pedestals(acq_path, obj=None, raw=None, protocol=pickle.DEFAULT_PROTOCOL):
    data = raw if raw is not None else gzip.compress(pickle.dumps(obj, protocol=protocol))
    with open(os.path.join(acq_path, "pedestals_calibration"), "wb") as f:
        f.write(data)


@pytest.fixture
def worked(make_acq):
    """One channel, samples 2, windows 5 and 6 with raw values 2, 3, 4, 5."""
    ev = pelicv3_event([(0, 5, [2, 3]), (0, 6, [4, 5])], 2)
    path = make_acq(pelic_params(channels=1, samples=2), [[ev]], name="run7")
    return path


def table_for_worked(p5=(0.5, 1), p6=(1, 0.5)):
    rows = [[0.0, 0.0] for _ in range(7)]
    rows[5] = list(p5)
    rows[6] = list(p6)
    return [rows]


def export(path, out, indices=(0,), correct=False):
    zoviveve.export_csv(zoviveve.Acquisition(path), list(indices), str(out), correct)
    return read(os.path.join(str(out), os.path.basename(path.rstrip(os.sep)) + " (chunk 0).csv"))


UNCORRECTED = HEADER1 + "0,0,5,2,0\n0,0,5,3,1\n0,0,6,4,2\n0,0,6,5,3\n"
WORKED = HEADER1 + "0,0,5,1.5,0\n0,0,5,2,1\n0,0,6,3,2\n0,0,6,4.5,3\n"


def test_worked_example(worked, tmp_path):
    write_pedestals(worked, {"data": table_for_worked()})
    assert export(worked, tmp_path, correct=True) == WORKED
    assert export(worked, tmp_path, correct=False) == UNCORRECTED
    assert sorted(os.listdir(tmp_path)) == ["run7", "run7 (chunk 0).csv"]


def test_returns_none_and_takes_keywords(worked, tmp_path):
    acq = zoviveve.Acquisition(worked)
    assert zoviveve.export_csv(acq=acq, indices=range(1), out_dir=tmp_path, pedestals_correction=False) is None
    assert read(tmp_path / "run7 (chunk 0).csv") == UNCORRECTED


@pytest.mark.parametrize("pedestal, text", [
    (1 - 2 ** -23, "0.00000011920929"),  # 1 - 0.99999988
    (-1e20, "100000000000000000000"),
    (float("-inf"), "inf"),
    (float("inf"), "-inf"),
    (float("nan"), ""),
    (0.75, "0.25"),
    (-0.1, "1.1"),
    (3, "-2"),
])
def test_number_forms(make_acq, tmp_path, pedestal, text):
    ev = pelicv3_event([(0, 0, [1])], 1)
    path = make_acq(pelic_params(channels=1, samples=1), [[ev]], name="n")
    write_pedestals(path, {"data": [[[pedestal]]]})
    got = export(path, tmp_path, correct=True)
    assert got == HEADER1 + f"0,0,0,{text},0\n"


def test_separate_windows_leave_empty_fields(make_acq, tmp_path):
    ev = pelicv3_event([(0, 5, [1, 2]), (2, 6, [3, 4])], 2)
    path = make_acq(pelic_params(channels=3, samples=2), [[ev]], name="sep")
    assert export(path, tmp_path) == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch2,data_ch2,time_ch2\n"
        "0,0,5,1,0,,,\n0,0,5,2,1,,,\n0,0,,,,6,3,0\n0,0,,,,6,4,1\n")


def test_umbrixv1_timing_column(make_acq, tmp_path):
    s = 2
    ev = umbrixv1_event([(0, 3, 0, [7, 8])], samples=s)
    # timing 2048 << 13 | 1 = 16777217, which is 16777216 as a float
    ws = list(struct.unpack(">%dH" % (len(ev) // 2), ev))
    ws[1], ws[2] = 2048, 1
    ev = struct.pack(">%dH" % len(ws), *ws)
    params = {"model": "divavir1_evora2", "channels": 1, "windows": 64, "samples": s, "timing_shift": 13}
    path = make_acq(params, [[ev]], name="um")
    assert export(path, tmp_path) == (
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0\n"
        "0,0,3,7,0,16777216\n0,0,3,8,1,16777216\n")


def test_chunks_of_a_thousand_events(make_acq, tmp_path):
    events = [pelicv3_event([(0, i % 200, [i % 4000])], 1) for i in range(2500)]
    path = make_acq(pelic_params(channels=1, samples=1), [events], name="big")
    out = tmp_path / "out"
    out.mkdir()
    zoviveve.export_csv(zoviveve.Acquisition(path), range(2500), str(out), False)
    assert sorted(os.listdir(out)) == ["big (chunk 0).csv", "big (chunk 1).csv", "big (chunk 2).csv"]
    for k, count in [(0, 1000), (1, 1000), (2, 500)]:
        lines = read(out / f"big (chunk {k}).csv").splitlines()
        assert lines[0] == HEADER1.strip()
        assert len(lines) == count + 1
        first = 1000 * k
        assert lines[1] == f"0,0,{first % 200},{first % 4000},0"
        assert lines[-1] == f"0,{count - 1},{(first + count - 1) % 200},{(first + count - 1) % 4000},0"


def test_repeated_missing_and_unparsable_indices(make_acq, tmp_path):
    events = [pelicv3_event([(0, i, [10 * i])], 1) for i in range(4)]
    events[2] = b"\x00\x01\x02"
    path = make_acq(pelic_params(channels=1, samples=1), [events], name="rep")
    got = export(path, tmp_path, indices=(3, 3, 99, 2, 1))
    assert got == HEADER1 + "0,0,3,30,0\n0,1,3,30,0\n0,2,1,10,0\n"


def test_chunk_without_readable_events_has_only_the_short_header(worked, tmp_path):
    assert export(worked, tmp_path, indices=(5, 6)) == "acq_num,evt_num\n"


def test_indices_argument(worked, tmp_path):
    acq = zoviveve.Acquisition(worked)
    with pytest.raises(TypeError, match="argument 'indices'"):
        zoviveve.export_csv(acq, "0", str(tmp_path), False)
    with pytest.raises(OverflowError, match="argument 'indices'"):
        zoviveve.export_csv(acq, [0, -1], str(tmp_path), False)
    with pytest.raises(TypeError, match="argument 'indices'"):
        zoviveve.export_csv(acq, [0.0], str(tmp_path), False)
    with pytest.raises(TypeError, match="argument 'acq'"):
        zoviveve.export_csv(worked, [0], str(tmp_path), False)
    with pytest.raises(TypeError, match="argument 'out_dir'"):
        zoviveve.export_csv(acq, [0], 3, False)
    with pytest.raises(TypeError, match="argument 'pedestals_correction'"):
        zoviveve.export_csv(acq, [0], str(tmp_path), 1)
    assert os.listdir(tmp_path) == ["run7"]
    zoviveve.export_csv(acq, (0,), str(tmp_path), False)
    assert read(tmp_path / "run7 (chunk 0).csv") == UNCORRECTED


def test_existing_longer_file_is_replaced(worked, tmp_path):
    (tmp_path / "run7 (chunk 0).csv").write_text("x" * 10000)
    assert export(worked, tmp_path) == UNCORRECTED


def test_missing_output_directory(worked, tmp_path):
    with pytest.raises(Exception) as info:
        export(worked, tmp_path / "missing")
    assert type(info.value).__name__ == "ExportError"
    assert info.value.args == ("Could not export: invalid path",)
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("events", [1, 40])  # written at the end / while the file is written
def test_a_file_that_cannot_be_written_is_an_export_error(make_acq, tmp_path, events):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    ev = pelicv3_grid(2, [0, 1, 2, 3], 64)[0]
    path = make_acq(pelic_params(channels=2, samples=64), [[ev] * events], name="full")
    out = tmp_path / "out"
    out.mkdir()
    os.symlink("/dev/full", out / "full (chunk 0).csv")  # every write fails: no space left
    with pytest.raises(Exception) as info:
        zoviveve.export_csv(zoviveve.Acquisition(path), list(range(events)), str(out), False)
    assert type(info.value).__name__ == "ExportError"
    assert info.value.args == ("Could not export: error occurred while exporting as csv",)


def test_empty_indices_write_nothing_even_for_unknown_model(make_acq, tmp_path):
    path = make_acq(pelic_params(model="pelicv4"), [[b"\x00\x00"]], name="unk")
    acq = zoviveve.Acquisition(path)
    out = tmp_path / "out"
    out.mkdir()
    zoviveve.export_csv(acq, [], str(out), True)
    assert os.listdir(out) == []
    with pytest.raises(Exception) as info:
        zoviveve.export_csv(acq, [0], str(out), False)
    assert type(info.value).__name__ == "ExportError"
    assert info.value.args == ("Could not export: error occurred while parsing",)
    assert os.listdir(out) == []
    os.remove(os.path.join(path, "metadata.yml"))
    with open(os.path.join(path, "metadata.yml"), "wb") as f:
        f.write(b"\xff\xfe")
    with pytest.raises(Exception) as info:
        zoviveve.export_csv(acq, [], str(out), False)
    assert type(info.value).__name__ == "MetadataError"
    assert info.value.args == ("Could not process metadata: invalid metadata format",)


def test_acquisition_names_from_unusual_paths(worked, tmp_path):
    assert export(worked + os.sep, tmp_path) == UNCORRECTED
    os.mkdir(os.path.join(worked, "sub"))
    dotdot = os.path.join(worked, "sub", "..")
    acq = zoviveve.Acquisition(dotdot)
    with pytest.raises(Exception) as info:
        zoviveve.export_csv(acq, [0], str(tmp_path), False)
    assert info.value.args == ("Could not export: invalid path",)


def test_labels_only_channels_and_misaligned_events(make_acq, tmp_path):
    # Two header words per window block: a block yields samples + 1 values, which do not line
    # up with its labels; such events are left out instead of being read past their lists.
    ws = [0, 0, 0]
    for label in (1, 2, 3):
        ws += [label << 1, 2, 4, 6]
    ws.append(0)
    ev = struct.pack(">%dH" % len(ws), *ws)
    good_params = pelic_params(channels=1, samples=2, n_window_headers=2)
    path = make_acq(good_params, [[ev, ev]], name="mis")
    assert export(path, tmp_path, indices=(0, 1)) == HEADER1


def test_uncorrectable_events_are_left_out(make_acq, tmp_path):
    ev_ok = pelicv3_event([(0, 0, [5])], 1)
    ev_ch1 = pelicv3_event([(1, 0, [6])], 1)  # channel 1: not in the one-channel table
    path = make_acq(pelic_params(channels=2, samples=1), [[ev_ch1, ev_ok]], name="unc")
    write_pedestals(path, {"data": [[[1.0]]]})
    got = export(path, tmp_path, indices=(0, 1), correct=True)
    assert got == HEADER1 + "0,0,0,4,0\n"


EXPORT_IN_A_CHILD = r"""
import sys, zoviveve
path, out = sys.argv[1], sys.argv[2]
zoviveve.export_csv(zoviveve.Acquisition(path), [0], out, True)
print("exported")
"""


@pytest.mark.parametrize("rows, corrected", [(6, False), (7, True)])
def test_window_label_at_the_tables_row_count(worked, tmp_path, rows, corrected):
    # The worked event's labels are 5 and 6: a table of 6 rows has no row for label 6. The
    # export runs in a child process, so that reading past the table fails this test instead of
    # taking the test run down with it.
    import subprocess
    import sys
    table = table_for_worked()[0][:rows]
    write_pedestals(worked, {"data": [table]})
    out = tmp_path / "out"
    out.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", EXPORT_IN_A_CHILD, worked, str(out)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["exported"]
    # Left out when uncorrectable: no event, so no channel columns either.
    assert read(out / "run7 (chunk 0).csv") == (WORKED if corrected else "acq_num,evt_num\n")


# --- pedestal tables -----------------------------------------------------------------------

TABLE = table_for_worked()


def tuple_table(t):
    return tuple(tuple(tuple(row) for row in ch) for ch in t)


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("shape", [
    lambda t: {"data": t},
    lambda t: {"note": "ignored", "data": t, "more": [1, {2: b"x"}, {3.5}, frozenset({None})]},
    lambda t: {b"data": t, "other": b""},
    lambda t: [t, "ignored"],
    lambda t: (t,),
    lambda t: frozenset({tuple_table(t)}),
    lambda t: {"data": tuple_table(t)},
    lambda t: {"data": [[[0, 0], [0, 0], [0, 0], [0, 0], [0, 0], {0.5, 1}, [1, 0.5]]]},
    lambda t: {"data": [[[0, 0]] * 5 + [[0.5, 1], (1, 0.5)]]},  # shared rows (memo references)
])
def test_accepted_tables(worked, tmp_path, protocol, shape):
    obj = shape(TABLE)
    if isinstance(obj, dict) and isinstance(obj["data" if "data" in obj else b"data"][0][5], set):
        # sets keep their iteration order; {0.5, 1} iterates as 0.5, 1 or 1, 0.5
        expected_row = list(obj["data"][0][5])
        got = export_with(worked, tmp_path, obj, protocol)
        first = 2 - expected_row[0]
        assert got.splitlines()[1] == f"0,0,5,{first:g},0"
        return
    assert export_with(worked, tmp_path, obj, protocol) == WORKED


def export_with(path, out, obj, protocol=pickle.DEFAULT_PROTOCOL):
    write_pedestals(path, obj, protocol=protocol)
    return export(path, out, correct=True)


class Custom:
    pass


def self_containing():
    lst = [1]
    lst.append(lst)
    return {"data": TABLE, "loop": lst}


def gz_with(payload):
    return gzip.compress(payload)


def bad_crc():
    raw = bytearray(gzip.compress(pickle.dumps({"data": TABLE})))
    raw[-8] ^= 0xFF
    return bytes(raw)


def bad_length():
    raw = bytearray(gzip.compress(pickle.dumps({"data": TABLE})))
    raw[-1] ^= 0x01
    return bytes(raw)


@pytest.mark.parametrize("name, obj, raw", [
    ("none", None, None),
    ("dict without data", {"other": TABLE}, None),
    ("data twice", {"data": TABLE, b"data": TABLE}, None),
    ("int key", {"data": TABLE, 1: 2}, None),
    ("empty list", [], None),
    ("empty tuple", (), None),
    ("empty set", set(), None),
    ("bool leaf", {"data": [[[True]]]}, None),
    ("none leaf", {"data": [[[None]]]}, None),
    ("text leaf", {"data": [[["1"]]]}, None),
    ("bytes leaf", {"data": [[[b"1"]]]}, None),
    ("huge int leaf", {"data": [[[2 ** 70]]]}, None),
    ("container leaf", {"data": [[[[1.0]]]]}, None),
    ("dict level", {"data": [{0: [1.0]}]}, None),
    ("table not a sequence", {"data": 3}, None),
    ("class instance", {"data": TABLE, "x": Custom()}, None),
    ("self-containing value", self_containing(), None),
    ("trailing byte", None, gz_with(pickle.dumps({"data": TABLE}) + b"\x00")),
    ("not gzip", None, pickle.dumps({"data": TABLE})),
    ("truncated", None, gzip.compress(pickle.dumps({"data": TABLE}))[:-5]),
    ("bad crc", None, bad_crc()),
    ("bad length", None, bad_length()),
    ("not a pickle", None, gzip.compress(b"hello")),
    ("empty file", None, b""),
    ("global call", None, gzip.compress(b"cos\nsystem\n(S'true'\ntR.")),
    ("codecs other encoding", None, gzip.compress(b"c_codecs\nencode\n(Vabc\nVrot13\ntR.")),
])
def test_refused_tables_mean_no_correction(worked, tmp_path, name, obj, raw):
    write_pedestals(worked, obj, raw=raw)
    assert export(worked, tmp_path, correct=True) == UNCORRECTED


def test_numpy_array_table_is_refused(worked, tmp_path):
    np = pytest.importorskip("numpy")
    write_pedestals(worked, {"data": np.array(TABLE)})
    assert export(worked, tmp_path, correct=True) == UNCORRECTED


def test_only_the_first_gzip_member_is_read(worked, tmp_path):
    raw = gzip.compress(pickle.dumps({"data": TABLE})) + gzip.compress(b"more")
    write_pedestals(worked, raw=raw)
    assert export(worked, tmp_path, correct=True) == WORKED


def test_int_leaves_and_large_ints_round_to_float(make_acq, tmp_path):
    ev = pelicv3_event([(0, 0, [1, 1])], 2)
    path = make_acq(pelic_params(channels=1, samples=2), [[ev]], name="ints")
    write_pedestals(path, {"data": [[[3, 2 ** 62]]]})
    assert export(path, tmp_path, correct=True) == (
        HEADER1 + "0,0,0,-2,0\n0,0,0,-4611686000000000000,1\n")


def test_no_pedestal_file_equals_no_correction(worked, tmp_path):
    assert export(worked, tmp_path, correct=True) == UNCORRECTED
