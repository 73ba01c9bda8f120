"""The documentation routes through the real module: the OpenAPI document,
checked against the served routes and by a real OpenAPI validator, and the
Swagger UI page, whose "Try it out" reaches every operation in headless
Chromium."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import running_server
from httpclient import exchange
from test_browser_panel import BROWSER_TESTS, browser_ready

OPENAPI_TESTS = pathlib.Path(__file__).resolve().parent.parent / "openapi"

# Every route the server serves besides its pages, as (method, path).
SERVED = {
    ("PUT", "/server/data-format"), ("PUT", "/server/shutdown"), ("GET", "/server/debug-info"),
    ("PUT", "/connection/udp"), ("PUT", "/connection/serial"), ("PUT", "/connection/d2xx"),
    ("PUT", "/connection/d3xx"), ("GET", "/connection/list"), ("GET", "/connection/info"),
    ("PUT", "/connection/clear"), ("PUT", "/connection/disconnect"),
    ("PUT", "/board/raw"), ("GET", "/board/raw"),
    ("POST", "/acq"), ("DELETE", "/acq"), ("PUT", "/acq/output"), ("GET", "/acq/output"),
    ("GET", "/acq/event"), ("GET", "/acq/show"), ("GET", "/acq/show-all"), ("GET", "/acq/list"),
    ("PUT", "/acq/move"), ("GET", "/acq/misc-data"), ("PUT", "/acq/misc-data"),
}


def request(port, method, path):
    res, body = exchange(port, method, path, timeout=5)
    return res.status, res.getheader("Content-Type"), res.getheader("Location"), body


def operations(doc):
    return {(method.upper(), path): op for path, item in doc["paths"].items() for method, op in item.items()}


def test_openapi_document_names_exactly_the_served_routes(server):
    status, ctype, _, body = request(server, "GET", "/openapi.json")
    assert (status, ctype) == (200, "application/json")
    # Served compactly, keys in the document's own order.
    assert body.startswith(b'{"openapi":"3.0.3","info":{"title":"zodazive_zu","description":')
    assert b"\n" not in body and b'": ' not in body
    doc = json.loads(body)
    assert list(doc) == ["openapi", "info", "servers", "security", "paths", "components"]
    assert set(operations(doc)) == SERVED
    assert all(op["responses"] for op in operations(doc).values())
    assert request(server, "GET", "/openapi.json")[3] == body


def node_with(package):
    node = shutil.which("node")
    if not (node and (OPENAPI_TESTS / "node_modules" / package).is_dir()):
        if os.environ.get("CI") != "true":
            pytest.skip(f"run scripts/install-deps for node and {package}")
        pytest.fail(f"node or {package} is missing")
    return node


def test_openapi_document_passes_a_validator(server):
    node = node_with("@apidevtools/swagger-parser")
    run = subprocess.run([node, str(OPENAPI_TESTS / "validate.mjs"), f"http://127.0.0.1:{server}/openapi.json"],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "valid\n", "")


# What the linter's recommended rules may still warn about, each where the
# document cannot do otherwise: the license is given by name only; these three
# operations answer no 4xx status; the two configuration models are components
# for clients although their fields travel as query parameters.
ACCEPTED_LINT_WARNINGS = {
    ("info-license-strict", "#/info/license/url"),
    ("operation-4xx-response", "#/paths/~1acq~1list/get/responses"),
    ("operation-4xx-response", "#/paths/~1server~1debug-info/get/responses"),
    ("operation-4xx-response", "#/paths/~1server~1shutdown/put/responses"),
    ("no-unused-components", "#/components/schemas/D2xxConfiguration"),
    ("no-unused-components", "#/components/schemas/D3xxConfiguration"),
}


def test_openapi_document_passes_the_linters_recommended_rules(server, tmp_path):
    node = node_with("@redocly/cli")
    document = tmp_path / "openapi.json"
    document.write_bytes(request(server, "GET", "/openapi.json")[3])
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")
    run = subprocess.run([node, str(OPENAPI_TESTS / "node_modules" / "@redocly" / "cli" / "bin" / "cli.js"),
                          "lint", "--extends=recommended", "--format=json", str(document)],
                         capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    report = json.loads(run.stdout)
    problems = {(p["ruleId"], p["severity"], p["location"][0]["pointer"]) for p in report["problems"]}
    assert report["totals"]["errors"] == 0, sorted(problems)
    assert run.returncode == 0, run.stderr
    assert problems == {(rule, "warn", pointer) for rule, pointer in ACCEPTED_LINT_WARNINGS}


def test_every_operation_can_be_tried_out_from_the_page(root, port):
    browser_ready()
    with running_server(port, root):
        doc = json.loads(request(port, "GET", "/openapi.json")[3])
        run = subprocess.run([shutil.which("node"), str(BROWSER_TESTS / "try_it_out.mjs"), f"http://127.0.0.1:{port}"],
                             capture_output=True, text=True, timeout=240)
        assert run.returncode == 0, run.stderr
    tried = [json.loads(line) for line in run.stdout.splitlines()]
    answers = {(t["method"], t["path"]): t["status"] for t in tried}
    # Every operation without a request body, and POST /acq with its example body.
    expected = {key for key, op in operations(doc).items() if "requestBody" not in op} | {("POST", "/acq")}
    assert set(answers) == expected and len(tried) == len(expected)
    assert {key: status for key, status in answers.items() if status in (404, 405)} == {}
    # The page created the acquisition, found it, renamed it and removed it.
    for key in [("POST", "/acq"), ("GET", "/acq/show"), ("PUT", "/acq/move"), ("DELETE", "/acq")]:
        assert answers[key] == 200, key
    assert os.listdir(root) == []


def test_documentation_page_and_assets(server):
    status, _, location, _ = request(server, "GET", "/api")
    assert (status, location) == (303, "/api/")
    status, ctype, _, page = request(server, "GET", "/api/")
    assert (status, ctype) == (200, "text/html; charset=utf-8")
    assert b"swagger-ui-bundle.js" in page and b"swagger-initializer.js" in page
    status, ctype, _, init = request(server, "GET", "/api/swagger-initializer.js")
    assert status == 200 and ctype.startswith("text/javascript")
    assert b'"/openapi.json"' in init and b'"BaseLayout"' in init
    status, ctype, _, css = request(server, "GET", "/api/swagger-ui.css")
    assert status == 200 and ctype.startswith("text/css") and len(css) > 10000
    # The debug panel still answers at "/" beside the documentation routes.
    assert request(server, "GET", "/")[0] == 200
