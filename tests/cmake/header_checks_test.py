"""The build's header checks (cmake/layers.cmake, zz_header_set): every header
of the libraries and every test helper is compiled on its own as part of the
normal build, and that compilation sees only the include roots of the
header's own library and of those it links.

Run by CTest in the build it checks (ZZ_BUILD_DIR, ZZ_SOURCE_DIR, ZZ_NINJA).
"""

import json
import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ["ZZ_BUILD_DIR"])
SOURCE = Path(os.environ["ZZ_SOURCE_DIR"])
NINJA = os.environ.get("ZZ_NINJA", "ninja")
CHECK = re.compile(r"/(\w+)_verify_interface_header_sets/((?:src|tests)/.+\.hpp)\.cxx$")


def headers():
    found = [p for area in ("src", "tests") for p in (SOURCE / area).rglob("*.hpp")]
    return sorted(str(p.relative_to(SOURCE)) for p in found if "node_modules" not in p.parts)


def checks():
    """{header: (library, compile command)} of the header check files."""
    found = {}
    for entry in json.loads((BUILD / "compile_commands.json").read_text()):
        m = CHECK.search(entry["file"])
        if m:
            found[m.group(2)] = (m.group(1), entry)
    return found


def test_the_normal_build_compiles_every_header_on_its_own():
    commands = subprocess.run([NINJA, "-C", str(BUILD), "-t", "commands", "all"],
                              check=True, capture_output=True, text=True).stdout
    built = {m.group(2) for line in commands.splitlines()
             for m in [CHECK.search(line.split(" -c ")[-1].strip())] if m}
    assert headers(), "no headers found under " + str(SOURCE)
    missing = [h for h in headers() if h not in built]
    assert not missing, f"headers that `all` does not compile on their own: {missing}"


# (library's check file, what it includes, the compiler's complaint or None)
LAYER_CASES = [
    ("src/server/runtime/mailbox.hpp", "src/server/runtime/mailbox.hpp", None),
    ("src/server/runtime/mailbox.hpp", "src/server/workers/error.hpp",
     "src/server/workers/error.hpp: No such file or directory"),
    ("src/server/workers/request_reply.hpp", "src/server/runtime/mailbox.hpp", None),
    ("src/server/workers/request_reply.hpp", "src/server/web_api/server_task.hpp",
     "src/server/web_api/server_task.hpp: No such file or directory"),
]


@pytest.mark.parametrize("check,include,complaint", LAYER_CASES)
def test_a_header_check_sees_only_its_layer(tmp_path, check, include, complaint):
    library, entry = checks()[check]
    args = shlex.split(entry["command"])
    # The check file's own command, syntax only, on a file with one include.
    out = args.index("-o")
    del args[out:out + 2]
    args = args[:args.index("-c")]
    probe = tmp_path / "probe.cpp"
    probe.write_text(f'#include "{include}"\n')
    run = subprocess.run(args + ["-fsyntax-only", str(probe)], cwd=entry["directory"],
                         capture_output=True, text=True)
    if complaint is None:
        assert run.returncode == 0, f"{library}: {run.stderr}"
    else:
        assert run.returncode != 0 and complaint in run.stderr, f"{library}: {run.stderr}"
