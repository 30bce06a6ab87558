"""A download server for the system tests: HTTP (or HTTPS with a test CA) on 127.0.0.1, port chosen by
the system, with a scripted list of answers per path.

    server = DownloadServer().start()            # or DownloadServer(tls_dir=path) for HTTPS
    server.route("/pkg.zip", status(404), ok(data))
    url = server.url("/pkg.zip")

Each request to a path takes the next answer of its script; the last one answers every later request.
A path without a script gets 404. Answers: ok(body) (with Content-Length), status(code), no_length(body)
(no Content-Length, the body ends when the connection closes), slow(body, pieces, pause) (the body in
pieces with pauses between them), dropped(body, announce) (Content-Length announces more than is sent,
then the connection closes). A wrong body is ok() with other bytes than the ones the test expects.

.requests: one dict per request: t (monotonic time), method, path, headers (dict), answer (the index of
the answer in its path's script). .errors: faults of the server itself (tracebacks).
With tls_dir the CA certificate is written to tls_dir/dl-ca.pem (.ca_path); the server certificate
names 127.0.0.1 and localhost.
"""

from __future__ import annotations

import dataclasses
import pathlib
import threading
import time

from loopback import LoopbackServer, QuietHandler, TestCA, server_context, write_server_files


@dataclasses.dataclass(frozen=True)
class Answer:
    status: int = 200
    body: bytes = b""
    length: str | int = "exact"   # "exact", "none" (no Content-Length) or an announced size
    pieces: int = 1               # the body is written in this many pieces ...
    pause: float = 0.0            # ... with this many seconds between them


def ok(body):
    return Answer(200, bytes(body))


def status(code, body=b"not here\n"):
    return Answer(code, bytes(body))


def no_length(body):
    return Answer(200, bytes(body), length="none")


def slow(body, pieces=4, pause=0.5):
    return Answer(200, bytes(body), pieces=pieces, pause=pause)


def dropped(body, announce):
    if announce <= len(body):
        raise ValueError("a dropped body announces more than it sends")
    return Answer(200, bytes(body), length=announce)


class _Handler(QuietHandler):
    server_version = "dlserver"

    def do_GET(self):
        self._answer(send_body=True)

    def do_HEAD(self):
        self._answer(send_body=False)

    def _answer(self, send_body):
        server = self.server.owner
        index, answer = server.take(self.command, self.path, dict(self.headers.items()))
        self.send_response(answer.status)
        self.send_header("Content-Type", "application/octet-stream")
        if answer.length == "exact":
            self.send_header("Content-Length", str(len(answer.body)))
        elif answer.length != "none":
            self.send_header("Content-Length", str(answer.length))
        if answer.length != "exact":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not send_body:
            return
        self._write_body(answer, self.server.stopping)

    def _write_body(self, answer, stopping):
        body, pieces = answer.body, max(1, answer.pieces)
        step = -(-len(body) // pieces) if body else 0
        for i in range(pieces):
            if i > 0 and stopping.wait(answer.pause):
                break
            chunk = body[i * step:(i + 1) * step]
            if chunk:
                self.wfile.write(chunk)
                self.wfile.flush()


class _Server(LoopbackServer):
    thread_name = "dlserver-conn"

    def __init__(self, owner, context):
        self.owner = owner
        super().__init__(_Handler, owner.errors, context)


class DownloadServer:
    """The scripted download server (see the module's description)."""

    def __init__(self, tls_dir=None):
        self.requests = []
        self.errors = []
        self.ca_path = None
        self._scripts = {}
        self._taken = {}
        self._seen = threading.Condition()
        self._context = None
        if tls_dir is not None:
            self._context = self._tls(tls_dir)
        self._server = None

    def _tls(self, tls_dir):
        folder = pathlib.Path(tls_dir)
        folder.mkdir(parents=True, exist_ok=True)
        ca = TestCA("vexoser test download CA")
        self.ca_path = folder / "dl-ca.pem"
        self.ca_path.write_text(ca.pem, encoding="ascii")
        _, cert_path, key_path = write_server_files(ca, folder, "dl-server")
        return server_context("1.3", cert_path, key_path)

    def start(self):
        self._server = _Server(self, self._context).start("dlserver")
        return self

    def stop(self):
        server, self._server = self._server, None
        if server is not None:
            server.stop()

    @property
    def port(self):
        return self._server.port

    @property
    def scheme(self):
        return "https" if self._context is not None else "http"

    @property
    def base(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base + path

    def route(self, path, *answers):
        """Scripts the answers of path (replacing an earlier script); returns the path's URL."""
        if not answers:
            raise ValueError("a route needs at least one answer")
        with self._seen:
            self._scripts[path] = list(answers)
            self._taken[path] = 0
        return self.url(path)

    def take(self, method, path, headers):
        """Records the request and gives (index, answer) of the path's next answer."""
        with self._seen:
            script = self._scripts.get(path)
            if script is None:
                index, answer = -1, status(404)
            else:
                index = min(self._taken[path], len(script) - 1)
                self._taken[path] += 1
                answer = script[index]
            self.requests.append({"t": time.monotonic(), "method": method, "path": path, "headers": headers,
                                  "answer": index})
            self._seen.notify_all()
        return index, answer

    def requests_to(self, path):
        with self._seen:
            return [r for r in self.requests if r["path"] == path]

    def wait_requests(self, path, count, timeout=30):
        """True once at least `count` requests to path have arrived."""
        with self._seen:
            return self._seen.wait_for(lambda: sum(r["path"] == path for r in self.requests) >= count, timeout)

