"""The debug panel's script (formats and section rows), run under node's test runner."""
import pathlib
import shutil
import subprocess

WEB_TESTS = pathlib.Path(__file__).resolve().parent.parent / "web"


def test_panel_script():
    node = shutil.which("node")
    assert node is not None, "node is needed for the page script tests (scripts/install-deps installs it)"
    files = sorted(str(p) for p in WEB_TESTS.glob("*.test.mjs"))
    assert files
    result = subprocess.run([node, "--test", *files], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
