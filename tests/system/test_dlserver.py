"""The download server of the system tests, seen by a plain HTTP client: its scripted answers and the
HTTPS mode with its own CA."""

import http.client
import ssl

import pytest

from dlserver import DownloadServer, dropped, no_length, ok, slow, status

BODY = bytes(range(256)) * 40


@pytest.fixture
def server():
    s = DownloadServer().start()
    yield s
    s.stop()
    assert s.errors == []


def get(server, path, context=None):
    """(status, headers, body) of one GET on a connection of its own."""
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10, context=context)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def test_script_runs_in_order_and_repeats_its_last_answer(server):
    server.route("/a", status(404), ok(BODY))
    assert [get(server, "/a")[0] for _ in range(3)] == [404, 200, 200]
    assert [r["answer"] for r in server.requests_to("/a")] == [0, 1, 1]
    assert get(server, "/unknown")[0] == 404


@pytest.mark.parametrize("answer, length", [(no_length(BODY), None), (slow(BODY, 3, 0.05), str(len(BODY)))])
def test_whole_bodies(server, answer, length):
    server.route("/b", answer)
    code, headers, body = get(server, "/b")
    assert (code, headers.get("Content-Length"), body) == (200, length, BODY)


def test_dropped_body_announces_more_than_it_sends(server):
    server.route("/d", dropped(BODY[:1000], 5000))
    with pytest.raises(http.client.IncompleteRead) as caught:
        get(server, "/d")
    assert len(caught.value.partial) == 1000


def test_https_with_the_test_ca(tmp_path):
    s = DownloadServer(tls_dir=tmp_path).start()
    try:
        s.route("/t", ok(b"over tls"))
        context = ssl.create_default_context(cafile=str(s.ca_path))
        assert get(s, "/t", context)[2] == b"over tls"
        assert s.url("/t").startswith("https://127.0.0.1:")
    finally:
        s.stop()
