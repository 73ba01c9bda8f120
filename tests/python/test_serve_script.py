"""scripts/serve.py, the README's way to run the server: it stops cleanly however it is
told to, with its recording finalised."""
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import free_port
from recording import Board, call, check_events, count_on_disk, start_recording, wait_for_line

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts"
SERVE = str(SCRIPTS / "serve.py")


def ignore_sigint():
    # What a shell does for `scripts/serve &` in a script.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize("how, sigint_ignored", [
    ("SIGTERM", False),
    ("SIGINT", False),
    ("SIGTERM", True),
    ("SIGINT", True),
    ("PUT /server/shutdown", False),
])
def test_serve_stops_cleanly_with_the_recording_finalised(tmp_path, how, sigint_ignored):
    port = free_port()
    output = tmp_path / "acquisitions"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    serve = subprocess.Popen(
        [sys.executable, SERVE, "--port", str(port), "--output", str(output)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
        preexec_fn=ignore_sigint if sigint_ignored else None)
    board = None
    try:
        wait_for_line(serve, "Press Ctrl-C to stop.")
        ports = start_recording(port, "rec")
        # A steady stream, still flowing when the server is told to stop.
        board = Board(ports, rate=500, count=20_000, size=160, payload=160)
        path = str(output / "rec")
        deadline = time.monotonic() + 10
        while count_on_disk(path) < 200 and time.monotonic() < deadline:
            time.sleep(0.02)
        told = time.monotonic()
        if how == "PUT /server/shutdown":
            assert call(port, "PUT", "/server/shutdown")[0] == 200
        else:
            serve.send_signal(getattr(signal, how))
        out, _ = serve.communicate(timeout=30)
    finally:
        if board:
            board.kill()
        serve.kill()
        serve.wait()
    assert serve.returncode == 0, out[-3000:]
    assert "Server stopped." in out

    # The chunk was finalised: cut from its pre-allocated size to its last event.
    recorded = count_on_disk(path)
    with open(os.path.join(path, "0.idx"), "rb") as f:
        idx = f.read()
    last_offset = int.from_bytes(idx[-8:-4], "little")
    last_length = int.from_bytes(idx[-4:], "little")
    assert os.path.getsize(os.path.join(path, "0.bin")) == last_offset + last_length
    # Every event sent well before the stop is there, byte for byte and in order.
    assert recorded >= board.sent_before(told - 0.3) > 0
    check_events(path, recorded, 160)


@pytest.mark.parametrize("args, names", [
    (["--host", "localhost"], ["--host", "localhost"]),
    (["--host", "::1"], ["--host", "::1"]),
    (["--host", "127.0.0.300"], ["--host", "127.0.0.300"]),
    (["--port", "70000"], ["--port", "70000"]),
    # Port 0 would bind a port nobody is told of.
    (["--port", "0"], ["--port", "0", "1 to 65535"]),
    (["--output", "{file}"], ["--output", "{file}"]),
    (["--output", "{file}/acquisitions"], ["--output", "{file}/acquisitions"]),
])
def test_serve_refuses_bad_arguments_with_one_line(tmp_path, args, names):
    plain = tmp_path / "a-file"
    plain.write_text("not a directory")
    args = [a.replace("{file}", str(plain)) for a in args]
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    run = subprocess.run([sys.executable, SERVE, "--port", str(free_port()), *args],
                         capture_output=True, text=True, timeout=30, env=env)
    assert run.returncode != 0
    assert run.stdout == ""
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in run.stderr, run.stderr
    assert lines[0].startswith("scripts/serve: ")
    for name in names:
        assert name.replace("{file}", str(plain)) in lines[0]
    assert not (tmp_path / "data").exists(), "nothing was started"


@pytest.mark.parametrize("case", ["port in use", "address not on this machine"])
def test_serve_names_why_it_did_not_start(tmp_path, case):
    holder = socket.socket()
    try:
        if case == "port in use":
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            host, port = holder.getsockname()
            cause = f"Failed to bind 127.0.0.1:{port}: Address already in use"
        else:
            # TEST-NET-1: never an address of this machine.
            host, port = "192.0.2.1", free_port()
            cause = f"Failed to bind 192.0.2.1:{port}: Cannot assign requested address"
        env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
        run = subprocess.run([sys.executable, SERVE, "--host", host, "--port", str(port),
                              "--output", str(tmp_path / "acquisitions")],
                             capture_output=True, text=True, timeout=60, env=env)
    finally:
        holder.close()
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr.splitlines() == [f"The server did not start: {cause}"]


def test_serve_help_shows_the_defaults_without_the_extension(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = subprocess.run(["/usr/bin/python3", SERVE, "--help"], capture_output=True, text=True, timeout=30,
                         env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    text = " ".join(run.stdout.split())
    for option, default in [("--host", "127.0.0.1"), ("--port", "7878"), ("--output", "./acquisitions")]:
        assert re.search(rf"{option} \S+ .*?\(default: {re.escape(default)}\)", text), (option, text)


# What scripts/serve prepares, with every command it runs replaced by a stub
# that notes its call: the package manager finds nothing installed.
TEST_ONLY = {"chromium", "wrk", "nginx-light", "libgtest-dev", "libgmock-dev", "googletest",
             "libbenchmark-dev", "python3-pytest", "clang-format", "clang-19"}
# The tools of the machine the scripts may use; node and npm only as a case gives them.
TOOLS = ("bash", "dirname", "grep", "sed", "cat")


def stub(path, body):
    path.write_text("#!/bin/bash\n" + body + "\n")
    path.chmod(0o755)


def prepared(tmp_path, command, cache=None, node=None, npm=False, nodejs=("v18.20.4", False), build_prints=""):
    """Runs the copy of `command` (scripts/serve or scripts/install-deps, with
    arguments) in a stubbed tree whose PATH holds only the stubs and TOOLS:
    `node` is the version of a node already there (None: none), `npm` whether
    an npm is, and `nodejs` what apt's nodejs package brings (its version,
    whether with npm); the build prints `build_prints`. Returns the apt-get
    install calls (each a set of packages), the folders npm ran in, the build
    and serve.py calls, and what the command printed."""
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    for name in ("serve", "install-deps"):
        shutil.copy(SCRIPTS / name, root / "scripts" / name)
    for folder in ("web", "tests/browser", "tests/openapi", "tests/node"):
        (root / folder).mkdir(parents=True)
        (root / folder / "package-lock.json").write_text("{}")
    calls = tmp_path / "calls"
    calls.touch()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    stub(stubs / "npm", f'echo "npm $* in $PWD" >> {calls}')
    version, bundles_npm = nodejs
    stub(stubs / "nodejs", f'echo "{version}"')
    if node:
        stub(bin_dir / "node", f'echo "{node}"')
    if npm:
        shutil.copy(stubs / "npm", bin_dir / "npm")
    stub(bin_dir / "dpkg-query", "exit 1")
    # apt-get "installs" node and npm by putting their stubs on the PATH.
    with_npm = f"/bin/cp {stubs}/npm {bin_dir}/npm" if bundles_npm else ":"
    stub(bin_dir / "apt-get", f"""echo "apt-get $*" >> {calls}
for p in "$@"; do
  case "$p" in
    nodejs) /bin/cp {stubs}/nodejs {bin_dir}/node; {with_npm} ;;
    npm) /bin/cp {stubs}/npm {bin_dir}/npm ;;
  esac
done""")
    stub(bin_dir / "id", "echo 0")
    stub(root / "scripts" / "build", f'echo "build target=$BUILD_TARGET $*" >> {calls}\nprintf %s {shlex.quote(build_prints)}')
    (root / "scripts" / "serve.py").write_text(
        f"import sys\nopen({str(calls)!r}, 'a').write('serve.py ' + ' '.join(sys.argv[1:]) + '\\n')\n")
    build = tmp_path / "build"
    if cache is not None:
        build.mkdir()
        (build / "CMakeCache.txt").write_text(cache)
    env = dict(os.environ, PATH=str(bin_dir), BUILD_DIR=str(build))
    run = subprocess.run(["/bin/bash", str(root / "scripts" / command[0]), *command[1:]],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    lines = calls.read_text().splitlines()
    installs = [{p for p in line.split()[2:] if not p.startswith("-")}
                for line in lines if line.startswith("apt-get install")]
    npm = {line.rsplit(" in ", 1)[1].removeprefix(str(root) + "/") for line in lines if line.startswith("npm ")}
    others = [line for line in lines if line.startswith(("build", "serve.py"))]
    return installs, npm, others, run.stdout


def test_serve_installs_and_builds_only_what_serving_needs(tmp_path):
    installs, npm, others, _ = prepared(tmp_path, ["serve", "--port", "7000"])
    packages = set().union(*installs)
    # What the README's own commands use (curl) comes with it.
    assert {"build-essential", "cmake", "libboost1.81-dev", "python3-dev", "nodejs", "curl"} <= packages
    assert packages & TEST_ONLY == set()
    assert npm == {"web"}
    assert others == ["build target=zodazive_zu -DZZ_TESTS=OFF -DZZ_BENCH=OFF", "serve.py --port 7000"]


@pytest.mark.parametrize("machine, node, npm, nodejs, node_installs, test_node", [
    # Debian 12 as installed: apt's nodejs is Debian's, 18 and without npm.
    ("fresh Debian 12", None, False, ("v18.20.4", False), [{"nodejs"}, {"npm"}], True),
    ("Debian's nodejs installed", "v18.20.4", False, None, [set(), {"npm"}], True),
    ("apt's nodejs bundles npm", None, False, ("v20.20.2", True), [{"nodejs"}], False),
    ("a node with its own npm", "v20.20.2", True, None, [set()], False),
    ("a node too old for the test tools", "v20.18.0", True, None, [set()], True),
    ("a newer node", "v22.1.0", True, None, [set()], False),
])
def test_install_deps_brings_node_and_npm_whatever_node_is_there(tmp_path, machine, node, npm, nodejs,
                                                               node_installs, test_node):
    for mode in ("--serve", "all"):
        installs, npm_dirs, _, _ = prepared(tmp_path / mode, ["install-deps"] + ([mode] if mode == "--serve" else []),
                                         node=node, npm=npm, nodejs=nodejs or ("v0", False))
        # The first call installs the Debian packages that are missing, node among
        # them when there is none; a second one npm, only when node still has none.
        assert [i & {"nodejs", "npm"} for i in installs] == node_installs, (machine, mode)
        expected = {"web"} if mode == "--serve" else {"web", "tests/browser", "tests/openapi"}
        # The test tools need node 20.19 or later: an older node gets one in tests/node.
        if mode == "all" and test_node:
            expected.add("tests/node")
        assert npm_dirs == expected, (machine, mode)


def test_serve_keeps_the_tests_of_a_build_directory_that_has_them(tmp_path):
    cache = "ZZ_BENCH:BOOL=ON\nZZ_TESTS:BOOL=ON\n"
    _, _, others, _ = prepared(tmp_path, ["serve"], cache=cache)
    assert others == ["build target=zodazive_zu -DZZ_TESTS=ON -DZZ_BENCH=ON", "serve.py "]


def test_serve_help_installs_and_builds_nothing(tmp_path):
    installs, npm, others, _ = prepared(tmp_path, ["serve", "--help"])
    assert (installs, npm, others) == ([], set(), ["serve.py --help"])


@pytest.mark.parametrize("build_prints, shown", [
    # Nothing to build: ninja's check of the source folders and its "no work to do".
    ("[0/2] Re-checking globbed directories...\nninja: no work to do.\n", ""),
    ("[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n[2/2] Linking CXX shared module x.so\n",
     "[1/2] Re-running CMake...\n[2/2] Linking CXX shared module x.so\n"),
])
def test_serve_shows_the_build_only_when_it_builds(tmp_path, build_prints, shown):
    *_, out = prepared(tmp_path, ["serve"], node="v20.20.2", npm=True, build_prints=build_prints)
    assert out == shown


def test_install_deps_without_options_installs_the_test_tools_too(tmp_path):
    installs, npm, others, _ = prepared(tmp_path, ["install-deps"], node="v20.20.2", npm=True)
    serve_installs, *_ = prepared(tmp_path / "serve", ["install-deps", "--serve"], node="v20.20.2", npm=True)
    assert installs == [serve_installs[0] | TEST_ONLY | {"git", "python3-jsonschema"}]
    assert npm == {"web", "tests/browser", "tests/openapi"}
    assert others == []


CONFIGURED = {"CMAKE_HOME_DIRECTORY:INTERNAL": "{root}", "CMAKE_GENERATOR:INTERNAL": "Ninja",
              "CMAKE_BUILD_TYPE:STRING": "RelWithDebInfo", "Python_EXECUTABLE:UNINITIALIZED": "/usr/bin/python3",
              "ZZ_TESTS:BOOL": "ON", "ZZ_BENCH:BOOL": "ON", "ZZ_WERROR:BOOL": "ON"}


@pytest.mark.parametrize("case, args, change, configures", [
    ("a new build directory", [], None, True),
    ("the cache holds every value", ["-DZZ_WERROR=ON"], {}, False),
    ("the cache holds every value, the defaults given again", ["-DZZ_TESTS=ON", "-DZZ_BENCH=ON"], {}, False),
    ("a value the cache holds otherwise", ["-DZZ_TESTS=OFF"], {}, True),
    ("a value the cache lacks", ["-DZZ_TSAN=ON"], {}, True),
    ("a later value overrides an earlier one", ["-DZZ_WERROR=OFF", "-DZZ_WERROR=ON"], {}, False),
    ("configured from another source folder", [], {"CMAKE_HOME_DIRECTORY:INTERNAL": "/elsewhere"}, True),
    ("another build type", [], {"CMAKE_BUILD_TYPE:STRING": "Debug"}, True),
    ("an argument other than -D", ["-Wno-dev"], {}, True),
])
def test_build_configures_only_when_needed(tmp_path, case, args, change, configures):
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPTS / "build", root / "scripts" / "build")
    build = tmp_path / "build"
    if change is not None:
        build.mkdir()
        (build / "build.ninja").write_text("")
        cache = {**CONFIGURED, **change}
        (build / "CMakeCache.txt").write_text(
            "# comment\n" + "".join(f"{k}={v.replace('{root}', str(root))}\n" for k, v in cache.items()))
    calls = tmp_path / "calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stub(bin_dir / "cmake", f'echo "cmake $*" >> {calls}')
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", BUILD_DIR=str(build), BUILD_TARGET="zodazive_zu",
               JOBS="2")
    run = subprocess.run(["bash", str(root / "scripts" / "build"), *args], capture_output=True, text=True,
                         timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    lines = calls.read_text().splitlines()
    assert lines[-1] == f"cmake --build {build} -j 2 --target zodazive_zu"
    assert [line.startswith(f"cmake -S {root} -B {build} -G Ninja") for line in lines[:-1]] == \
        ([True] if configures else []), case
