"""The zoviveve module surface: attributes, signatures, docstrings, exceptions, functions."""
import inspect
import os
import pathlib

import pytest

import zoviveve
from acqfixture import pelic_params, pelicv3_grid


def test_module_attributes_and_all_in_order():
    assert zoviveve.__all__ == ["Acquisition", "list_acquisitions", "is_acquisition", "export_csv"]
    public = [n for n in vars(zoviveve) if not n.startswith("__")]
    assert public == ["Acquisition", "list_acquisitions", "is_acquisition", "export_csv"]
    for absent in ("IterEvents", "MetadataError", "FullChunkError", "ParsingError", "ExportError"):
        assert not hasattr(zoviveve, absent)
    assert zoviveve.__doc__


@pytest.mark.parametrize("fn, params, doc", [
    (zoviveve.list_acquisitions, ["root_dir"], "List all acquisitions in a directory."),
    (zoviveve.is_acquisition, ["path"], "Check if a folder is a valid acquisition."),
    (zoviveve.export_csv, ["acq", "indices", "out_dir", "pedestals_correction"], ""),
    (zoviveve.Acquisition.raw_event, ["self", "index"], "Fetch a raw event as `bytes`."),
    (zoviveve.Acquisition.parsed_event, ["self", "index"],
     "Fetch a parsed event. Requires `dazoruru` to be installed."),
])
def test_text_signatures(fn, params, doc):
    sig = fn.__text_signature__
    assert sig is not None
    names = [p.strip().lstrip("$") for p in sig.strip("()").split(",")]
    assert names == params
    assert (fn.__doc__ or "") == doc


def test_arguments_are_positional_or_keyword_and_required(tmp_path):
    for fn in (zoviveve.list_acquisitions, zoviveve.is_acquisition, zoviveve.export_csv):
        for p in inspect.signature(fn).parameters.values():
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.default is inspect.Parameter.empty
    assert zoviveve.is_acquisition(path=str(tmp_path)) is False
    assert zoviveve.list_acquisitions(root_dir=str(tmp_path)) == []
    with pytest.raises(TypeError):
        zoviveve.is_acquisition()


def test_class_and_property_docstrings():
    A = zoviveve.Acquisition
    assert "Acquisition" in A.__doc__ and "\n--\n" not in A.__doc__
    props = [n for n, v in vars(A).items() if isinstance(v, property)]
    assert props == ["is_valid", "path", "name", "chunk_count", "metadata", "params", "readout_metadata",
                     "pedestals_calibration", "adc_to_mv_calibration", "timing_calibration"]
    docs = {
        "is_valid": "Check if the folder is a valid acquisition.",
        "path": "Get the path to the acquisition directory.",
        "name": "Get the name of the acquisition.",
        "chunk_count": "Get the number of chunks in the acquisition",
        "metadata": "Read the metadata from the acquisition.",
        "params": "Get acquisition params.",
        "readout_metadata": "Read the readout metadata from the acquisition.",
        "pedestals_calibration": "Read pedestals calibration from the acquisition.",
        "adc_to_mv_calibration": "Read ADC to mV calibration from the acquisition.",
        "timing_calibration": "Read timing calibration from the acquisition.",
    }
    for name, doc in docs.items():
        assert getattr(A, name).__doc__ == doc
    for prop in props:
        assert getattr(A, prop).fset is None


def test_is_acquisition(tmp_path, make_acq):
    acq = make_acq(pelic_params(), [[]])
    f = tmp_path / "file"
    f.write_text("x")
    plain = tmp_path / "plain"
    plain.mkdir()
    assert zoviveve.is_acquisition(acq) is True
    assert zoviveve.is_acquisition(pathlib.Path(acq)) is True
    assert zoviveve.is_acquisition(str(f)) is False
    assert zoviveve.is_acquisition(str(plain)) is False
    assert zoviveve.is_acquisition(str(tmp_path / "missing")) is False
    with pytest.raises(TypeError, match="argument 'path'"):
        zoviveve.is_acquisition(5)


def test_list_acquisitions_keeps_only_loadable_ones(tmp_path, make_acq):
    good = make_acq(pelic_params(), [[]], name="good")
    make_acq(pelic_params(), [[]], name="badyaml", metadata_text="params: [unclosed\n")
    make_acq(pelic_params(), [[]], name="nofields", metadata_text="params: {model: x}\nregisters: {}\n")
    (tmp_path / "plain").mkdir()
    (tmp_path / "file.txt").write_text("x")
    found = zoviveve.list_acquisitions(str(tmp_path))
    assert [a.path for a in found] == [os.path.join(str(tmp_path), "good")]
    assert isinstance(found[0], zoviveve.Acquisition)
    assert zoviveve.list_acquisitions(str(tmp_path / "missing")) == []
    assert len(zoviveve.list_acquisitions(tmp_path)) == 1
    with pytest.raises(TypeError, match="argument 'root_dir'"):
        zoviveve.list_acquisitions(None)


def exception_of(fn):
    with pytest.raises(Exception) as info:
        fn()
    return info.value


def test_library_exception_types_are_lazily_made_and_not_module_attributes(make_acq):
    path = make_acq(pelic_params(model="pelicv4"), [[b"\x00\x01"]])
    acq = zoviveve.Acquisition(path)
    e1 = exception_of(lambda: acq[0])
    e2 = exception_of(lambda: acq.parsed_event(0))
    t = type(e1)
    assert t is type(e2)
    assert t.__name__ == "ParsingError" and t.__module__ == "acquisition"
    assert t.__qualname__ == "ParsingError"
    assert t.__bases__ == (Exception,)
    assert t.__doc__ is None
    assert e1.args == ("Failed to parse event: data is from an unsupported board model",)


def test_parse_failure_message(make_acq):
    path = make_acq(pelic_params(samples=4), [[b"\x00" * 30, b"", b"\x01"]])
    acq = zoviveve.Acquisition(path)
    for index, text in [(0, "unexpected length of data"), (1, "required data missing when parsing"),
                        (2, "unexpected length of data")]:
        e = exception_of(lambda: acq.parsed_event(index))
        assert type(e).__name__ == "ParsingError"
        assert e.args == ("Failed to parse event: " + text,)


def test_metadata_error_type(make_acq):
    # YAML that Python loads but that lacks required params keys.
    path = make_acq(pelic_params(), [[]], metadata_text="params: {model: pelicv3}\nregisters: {}\n")
    e = exception_of(lambda: zoviveve.Acquisition(path))
    assert type(e).__name__ == "MetadataError" and type(e).__module__ == "acquisition"
    assert e.args == ("Could not process metadata: failed to serialized",)


def test_python_yaml_error_passes_unchanged(make_acq):
    import yaml
    path = make_acq(pelic_params(), [[]], metadata_text="params: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        zoviveve.Acquisition(path)


def test_export_error_type(make_acq, tmp_path):
    ev, _, _ = pelicv3_grid(1, [0], 4)
    acq = zoviveve.Acquisition(make_acq(pelic_params(channels=1), [[ev]]))
    e = exception_of(lambda: zoviveve.export_csv(acq, [0], str(tmp_path / "missing"), False))
    assert type(e).__name__ == "ExportError" and type(e).__module__ == "acquisition"
    assert e.args == ("Could not export: invalid path",)


def test_borrowed_yaml_is_imported_on_first_use_and_retried(make_acq):
    import subprocess
    import sys
    path = make_acq(pelic_params(), [[]])
    code = f"""
import sys
sys.modules["yaml"] = None  # import yaml now fails
import zoviveve
try:
    zoviveve.Acquisition({path!r})
except ModuleNotFoundError:
    print("missing")
del sys.modules["yaml"]
print(zoviveve.Acquisition({path!r}).params["model"])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    assert out.stdout.split() == ["missing", "pelicv3"]
