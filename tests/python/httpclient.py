"""HTTP to the server under test, on 127.0.0.1: one request on a connection of
its own, as the tests and the benchmarks send it."""
import http.client
import urllib.parse


def exchange(port, method, path, body=None, headers=None, timeout=15):
    """Sends one request and reads the whole answer: the response (status and
    headers) and its body. The connection is closed before it returns."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res, res.read()
    finally:
        conn.close()


def request(port, method, path, body=None, headers=None, query=None, timeout=15):
    """(status, Content-Type, body) of one request. `query` (a mapping or
    pairs), when given, is URL-encoded after a "?" on the path."""
    if query is not None:
        path = path + "?" + urllib.parse.urlencode(query)
    res, data = exchange(port, method, path, body, headers, timeout)
    return res.status, res.getheader("Content-Type"), data
