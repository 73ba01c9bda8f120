"""The documentation routes through the real module: the OpenAPI document and
the Swagger UI page with its assets."""
import http.client
import json

import pytest

from zodazive_zu import Server


def request(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path)
        res = conn.getresponse()
        return res.status, res.getheader("Content-Type"), res.getheader("Location"), res.read()
    finally:
        conn.close()


@pytest.fixture
def server(tmp_path, port):
    s = Server(("127.0.0.1", port), str(tmp_path))
    s.start()
    try:
        yield port
    finally:
        s.stop()


def test_openapi_document(server):
    status, ctype, _, body = request(server, "GET", "/openapi.json")
    assert (status, ctype) == (200, "application/json")
    # Served compactly, keys in the document's own order.
    assert body.startswith(b'{"openapi":"3.0.3","info":{"title":"zodazive_zu","description":')
    assert b"\n" not in body and b'": ' not in body
    doc = json.loads(body)
    assert list(doc) == ["openapi", "info", "paths", "components"]
    assert len(doc["paths"]) == 20
    assert sum(len(item) for item in doc["paths"].values()) == 24
    assert len(doc["components"]["schemas"]) == 17
    # Documented where the router serves otherwise, as the document has it.
    assert "/acq/show_all" in doc["paths"] and "/acq/show-all" not in doc["paths"]
    assert list(doc["paths"]["/server/debug-info"]) == ["put"]
    assert request(server, "GET", "/openapi.json")[3] == body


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
