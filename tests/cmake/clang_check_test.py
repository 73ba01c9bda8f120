"""scripts/clang-check on its two fixtures: it must report exactly the lines
marked there, a dropped Result (`// dropped`) and a guarded member used
without its lock (`// unguarded`), and fail on them.

Run by CTest in the build it checks (ZZ_BUILD_DIR, ZZ_SOURCE_DIR).
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ["ZZ_BUILD_DIR"])
SOURCE = Path(os.environ["ZZ_SOURCE_DIR"])
CHECK = SOURCE / "scripts" / "clang-check"

CASES = [
    ("tests/cmake/awaited_results_fixture.cpp", "// dropped", r"-Wunused-result"),
    ("tests/cmake/thread_safety_fixture.cpp", "// unguarded", r"-Wthread-safety-\w+"),
]


@pytest.mark.parametrize("fixture,mark,flag", CASES)
def test_reports_exactly_the_marked_lines(fixture, mark, flag):
    path = SOURCE / fixture
    marked = {n for n, line in enumerate(path.read_text().splitlines(), 1)
              if line.rstrip().endswith(mark)}
    assert marked, f"no line of {fixture} ends in {mark!r}"
    run = subprocess.run([str(CHECK), str(BUILD), str(path)], capture_output=True, text=True)
    assert run.returncode == 1, run.stdout + run.stderr
    errors = re.findall(re.escape(path.name) + r":(\d+):\d+: error: .*\[-Werror,(" + flag + r")\]",
                        run.stderr)
    reported = {int(line) for line, _ in errors}
    assert reported == marked, (
        f"missed: {sorted(marked - reported)}, reported unmarked: {sorted(reported - marked)}\n"
        + run.stderr)
