"""Both Python modules load from the one extension file."""
import os

import zodazive_zu
import zoviveve


def test_version():
    assert zodazive_zu.__version__ == "0.2.4"


def test_both_modules_share_one_library_file():
    assert os.path.realpath(zodazive_zu.__file__) == os.path.realpath(zoviveve.__file__)
    assert os.path.islink(zoviveve.__file__)


def test_library_exports_only_the_two_entry_points():
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", os.path.realpath(zodazive_zu.__file__)],
                         capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines()
                   if line.split()[-2:][0] in ("T", "D", "B", "W", "V", "R"))
    assert names == ["PyInit_zodazive_zu", "PyInit_zoviveve"]
