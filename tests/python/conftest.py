import itertools
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import acqfixture  # noqa: E402


@pytest.fixture
def make_acq(tmp_path):
    """make_acq(params, chunks, name=None, ...) -> path of a new acquisition under tmp_path."""
    counter = itertools.count()

    def make(params, chunks, name=None, **kw):
        path = tmp_path / (name or f"acq{next(counter)}")
        acqfixture.write_acquisition(str(path), params, chunks, **kw)
        return str(path)

    return make
