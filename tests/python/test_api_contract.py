"""The served OpenAPI document against the server's real answers: valid and
invalid requests for every operation, each answer checked against what the
document says of that operation (its status is listed, its content type is one
the status lists, its body fits that content's schema), as a validating proxy
would do. The request table also states the status each request must get."""
import json
import os

import jsonschema
import pytest

import acqfixture
from conftest import running_server
from httpclient import exchange
from test_endpoints_connection import PtyBoard, UdpBoard, free_udp_port


def fetch_document(port):
    return json.loads(exchange(port, "GET", "/openapi.json", timeout=10)[1])


# ---- OpenAPI 3.0 schemas as JSON Schema --------------------------------------------

def json_schema(schema, doc):
    """The OpenAPI 3.0 schema as a JSON Schema, references resolved. A schema
    with "nullable": true also accepts null, whatever else it says."""
    if isinstance(schema, list):
        return [json_schema(s, doc) for s in schema]
    if not isinstance(schema, dict):
        return schema
    if "$ref" in schema:
        name = schema["$ref"].removeprefix("#/components/schemas/")
        return json_schema(doc["components"]["schemas"][name], doc)
    out = {}
    for key, value in schema.items():
        if key in ("nullable", "example", "description"):
            continue
        if key in ("properties", "patternProperties"):
            out[key] = {k: json_schema(v, doc) for k, v in value.items()}
        else:
            out[key] = json_schema(value, doc)
    if schema.get("nullable"):
        return {"anyOf": [{"type": "null"}, out]}
    return out


def findings(doc, method, path, status, content_type, body):
    """What the document does not describe in this answer of the operation
    `method` `path` (a documented path): a list of texts, empty when none."""
    op = doc["paths"][path][method.lower()]
    response = op["responses"].get(str(status))
    if response is None:
        return [f"status {status} is not documented (documented: {sorted(op['responses'])})"]
    content = response.get("content", {})
    if not content:
        return [] if body == b"" else [f"{status} has a body ({content_type}) but documents none"]
    media_type = (content_type or "").split(";")[0].strip()
    if media_type not in content:
        return [f"{status} answered {content_type!r}; documented: {sorted(content)}"]
    schema = json_schema(content[media_type]["schema"], doc)
    if media_type == "application/json":
        try:
            value = json.loads(body)
        except ValueError as e:
            return [f"{status} body is not JSON: {e}"]
    elif media_type.startswith("text/"):
        try:
            value = body.decode("utf-8")
        except UnicodeDecodeError:
            return [f"{status} text body is not UTF-8"]
    else:
        return []  # bytes as they are
    return [f"{status} body {body[:200]!r}: {e.message}"
            for e in jsonschema.Draft7Validator(schema).iter_errors(value)]


# ---- the requests ------------------------------------------------------------------------

JSON = "application/json"
EXAMPLE = object()  # stands for the example body the document gives the operation


def example(doc, method, path):
    body = doc["paths"][path][method.lower()]["requestBody"]
    [(media_type, media)] = body["content"].items()
    value = media["example"]
    return (json.dumps(value) if media_type == JSON else value).encode(), media_type


class Client:
    def __init__(self, port, doc):
        self.port, self.doc = port, doc
        self.problems = []
        self.answered = {}  # (method, documented path) -> statuses

    def __call__(self, expected, method, path, query="", body=None, content_type=None):
        """Sends one request, records what the document does not describe and
        checks the status."""
        if body is EXAMPLE:
            body, content_type = example(self.doc, method, path)
        elif isinstance(body, (dict, list)):
            body, content_type = json.dumps(body).encode(), content_type or JSON
        headers = {"Content-Type": content_type} if content_type else {}
        res, answer = exchange(self.port, method, path + ("?" + query if query else ""), body, headers,
                               timeout=30)
        status, ctype = res.status, res.getheader("Content-Type")
        where = f"{method} {path}?{query}"
        self.problems += [f"{where}: {f}" for f in findings(self.doc, method, path, status, ctype, answer)]
        self.answered.setdefault((method, path), []).append(status)
        assert status == expected, f"{where}: {status} {answer[:300]!r}"
        return answer


@pytest.fixture
def served(root, port):
    with running_server(port, root):
        board, pty = UdpBoard(), PtyBoard()
        try:
            yield port, root, board, pty
        finally:
            board.close()
            pty.close()


def test_every_answer_is_described_by_the_document(served):
    port, root, board, pty = served
    doc = fetch_document(port)
    call = Client(port, doc)
    receiver = free_udp_port()
    udp = f"board=127.0.0.1:{board.port}&receiver=127.0.0.1:{receiver}"
    data_format = "model=vantorv3&events=FACEFEED&answers=cafe"
    packages = {"packages": ["01"]}

    # Without a connection.
    call(200, "GET", "/connection/info")
    call(200, "GET", "/connection/list", "junk=1")
    call(409, "PUT", "/connection/clear")
    call(409, "PUT", "/board/raw", body=packages)
    call(409, "GET", "/board/raw", body=packages)
    call(409, "PUT", "/connection/d2xx")
    call(409, "PUT", "/connection/d3xx")
    call(409, "PUT", "/connection/serial")
    call(400, "PUT", "/connection/d2xx", "timeouts=5")
    call(400, "PUT", "/connection/d2xx", "serial_number=ZZ-NO-SUCH")
    call(400, "PUT", "/connection/d3xx", "serial_number=X")
    call(400, "PUT", "/connection/d3xx", "timeouts=")
    call(400, "PUT", "/connection/serial", "port=/dev/zz-no-such-port")
    call(400, "PUT", "/connection/serial", "baud_rate=x")
    call(400, "PUT", "/connection/udp", "board=localhost:500&receiver=127.0.0.1:0")
    call(400, "PUT", "/connection/udp", "board=127.0.0.1:1")

    # Over UDP, before and after the data format.
    call(200, "PUT", "/connection/udp", udp)
    call(412, "PUT", "/connection/clear")
    call(400, "PUT", "/server/data-format", "model=vantorv3&events=zz&answers=cafe")
    call(400, "PUT", "/server/data-format", "model=vantorv3")
    call(200, "PUT", "/server/data-format", data_format)
    call(200, "PUT", "/connection/clear")
    call(200, "PUT", "/board/raw", body=EXAMPLE)
    call(400, "PUT", "/board/raw", body={"packages": ["zz"]})
    call(422, "PUT", "/board/raw", body={"package": ["01"]})
    call(400, "PUT", "/board/raw", body=b"{not json", content_type=JSON)
    call(415, "PUT", "/board/raw", body=b'{"packages":[]}', content_type="text/plain")
    call(415, "GET", "/board/raw", body=b'{"packages":[]}')
    call(200, "GET", "/board/raw", body=EXAMPLE)
    call(400, "GET", "/board/raw", body={"packages": ["abc"]})
    call(422, "GET", "/board/raw", body=["ad010000"])
    call(200, "GET", "/connection/info")
    call(200, "GET", "/connection/list")
    call(409, "PUT", "/connection/d2xx", "baud_rate=9600")

    # Over a serial port.
    call(200, "PUT", "/connection/serial", "port=" + pty.path)
    call(200, "PUT", "/connection/serial", "baud_rate=9600&rts_cts=1")
    call(500, "PUT", "/connection/serial", "baud_rate=0")
    call(200, "GET", "/connection/info")
    call(200, "PUT", "/connection/clear")
    call(409, "PUT", "/connection/d3xx")
    call(200, "PUT", "/connection/disconnect")
    call(200, "PUT", "/connection/disconnect", "junk=1")

    # Acquisitions: one created through the API, one written beside it with an event.
    acqfixture.write_acquisition(str(root / "fixture"), {"model": "pelicv3", "channels": 1, "windows": 4,
                                                         "samples": 2}, [[b"\x00\x01\x02\x03"]])
    call(200, "POST", "/acq", "name=run1", body=EXAMPLE)
    call(400, "POST", "/acq", "name=run1", body=EXAMPLE)
    call(400, "POST", "/acq", "name=..", body=EXAMPLE)
    call(400, "POST", "/acq", "name=run2", body={"metadata": "params: ["})
    call(422, "POST", "/acq", "name=run2", body={"metadata": {"params": {"model": "pelicv3"}}})
    call(415, "POST", "/acq", "name=run2", body=b"params: {}", content_type="application/yaml")
    call(400, "POST", "/acq", body=EXAMPLE)
    call(200, "GET", "/acq/list")
    call(200, "GET", "/acq/show", "name=run1&path=1&metadata=1&len=1&chunk_count=1&total_size=1")
    call(200, "GET", "/acq/show", "name=fixture&len=1")
    call(400, "GET", "/acq/show", "name=nope")
    call(400, "GET", "/acq/show", "name=run1&len")
    call(200, "GET", "/acq/show-all", "len=1&metadata=1")
    call(400, "GET", "/acq/show-all", "len=x")
    call(200, "PUT", "/acq/output", "name=run1")
    call(200, "GET", "/acq/output")
    call(400, "PUT", "/acq/output", "name=nope")
    call(400, "PUT", "/acq/output", "name=a&name=b")
    call(200, "PUT", "/acq/output")
    call(200, "GET", "/acq/event", "acquisition=fixture&index=0")
    call(400, "GET", "/acq/event", "acquisition=fixture&index=5")
    call(400, "GET", "/acq/event", "acquisition=nope&index=0")
    call(400, "GET", "/acq/event", "acquisition=fixture")
    misc = "acquisition=run1&type=readout_metadata"
    call(200, "PUT", "/acq/misc-data", misc, body=EXAMPLE)
    call(400, "PUT", "/acq/misc-data", "acquisition=run1&type=bogus", body=b"x")
    call(400, "PUT", "/acq/misc-data", "acquisition=nope&type=readout_metadata", body=b"x")
    call(200, "GET", "/acq/misc-data", misc)
    call(400, "GET", "/acq/misc-data", "acquisition=run1&type=pedestals_calibration")
    call(400, "GET", "/acq/misc-data", "acquisition=run1")
    call(200, "PUT", "/acq/move", "source_name=run1&dest_name=run1b")
    call(400, "PUT", "/acq/move", "source_name=nope&dest_name=x")
    call(400, "PUT", "/acq/move", "source_name=run1b")
    call(200, "DELETE", "/acq", "name=run1b")
    call(400, "DELETE", "/acq", "name=nope")
    call(400, "DELETE", "/acq")
    call(200, "GET", "/server/debug-info")
    call(200, "GET", "/server/debug-info", "junk=1")

    # After the shutdown the workers no longer answer: the handlers time out.
    call(200, "PUT", "/server/shutdown")
    call(200, "PUT", "/server/shutdown", "junk=1")
    call(408, "GET", "/acq/output")

    assert call.problems == []
    # Every documented operation was tried, and every one that takes a query
    # string or a body was also sent one it refuses. Only a device connects
    # over D2XX (D3XX never does here).
    operations = {(m.upper(), p): op for p, item in doc["paths"].items() for m, op in item.items()}
    assert set(call.answered) == set(operations)
    for key, op in operations.items():
        statuses = call.answered[key]
        if key not in {("PUT", "/connection/d2xx"), ("PUT", "/connection/d3xx")}:
            assert 200 in statuses, key
        if "parameters" in op or "requestBody" in op:
            assert any(400 <= s < 500 for s in statuses), key


def test_every_request_body_has_an_example(served):
    port, *_ = served
    doc = fetch_document(port)
    bodies = [(p, m, op["requestBody"]) for p, item in doc["paths"].items() for m, op in item.items()
              if "requestBody" in op]
    assert bodies
    for path, method, body in bodies:
        for media_type, media in body["content"].items():
            assert "example" in media, (method, path, media_type)
            if media_type == JSON:
                schema = json_schema(media["schema"], doc)
                assert list(jsonschema.Draft7Validator(schema).iter_errors(media["example"])) == []


def test_the_checker_finds_what_the_document_does_not_describe():
    doc = {
        "paths": {"/x": {"put": {"responses": {
            "200": {"description": "null", "content": {JSON: {"schema": {
                "type": "object", "nullable": True, "enum": [None]}}}},
            "400": {"description": "e", "content": {JSON: {"schema": {"$ref": "#/components/schemas/E"}}}},
            "204": {"description": "nothing"},
        }}}},
        "components": {"schemas": {"E": {"type": "object", "required": ["error_id"],
                                         "properties": {"error_id": {"type": "integer"}}}}},
    }
    cases = [
        (200, JSON, b"null", []),
        (200, JSON, b"{}", ["is not valid under any of the given schemas"]),
        (204, None, b"", []),
        (204, "text/plain", b"x", ["documents none"]),
        (412, JSON, b"{}", ["status 412 is not documented"]),
        (400, JSON, b'{"error_id":1}', []),
        (400, JSON, b'{"error_id":"1"}', ["is not of type 'integer'"]),
        (400, JSON, b"{}", ["'error_id' is a required property"]),
        (400, "text/plain; charset=utf-8", b"x", ["answered 'text/plain; charset=utf-8'"]),
    ]
    for status, ctype, body, expected in cases:
        found = findings(doc, "PUT", "/x", status, ctype, body)
        assert len(found) == len(expected), (status, body, found)
        for text, part in zip(found, expected):
            assert part in text, (status, body, found)
