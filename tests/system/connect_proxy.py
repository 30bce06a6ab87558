"""A small HTTP CONNECT proxy for the system tests, on 127.0.0.1 with a port chosen by the system.

It resolves host names from its own table only (for example {"center.test": "127.0.0.1"}), so a name that
only the proxy knows proves that the agent went through it. Each CONNECT is recorded in .requests
({line, target, headers, status}); a tunnel pipes bytes both ways until either side ends it. stop()
refuses new clients, cuts the open tunnels and waits for their threads.
"""

from __future__ import annotations

import selectors
import socket
import socketserver
import sys
import threading
import time
import traceback

from fakecenter import Headers

HEAD_LIMIT = 64 * 1024   # bytes of request line and headers
IO_TIMEOUT = 30          # seconds for the request head and the upstream connect
STOP_GRACE = 5           # seconds stop() waits for tunnel threads
CHUNK = 64 * 1024


class _Refused(Exception):
    def __init__(self, status, reason):
        super().__init__(f"{status} {reason}")
        self.status = status
        self.reason = reason


class _Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.proxy._serve(self.request)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, proxy):
        self.proxy = proxy
        super().__init__(("127.0.0.1", 0), _Tunnel)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            return
        self.proxy.errors.append(traceback.format_exc())


class ConnectProxy:
    """The proxy. .hosts: name -> address; .requests: one dict per CONNECT request; .errors: faults of
    the proxy itself."""

    def __init__(self, hosts):
        self.hosts = dict(hosts)
        self.requests = []
        self.errors = []
        self._seen = threading.Condition()
        self._sockets = set()
        self._threads = set()
        self._lock = threading.Lock()
        self._closing = False
        self._server = None
        self._thread = None

    def start(self):
        self._server = _Server(self)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="connect-proxy", daemon=True)
        self._thread.start()
        return self

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def wait_requests(self, count, timeout=30):
        with self._seen:
            return self._seen.wait_for(lambda: len(self.requests) >= count, timeout)

    def stop(self):
        server, thread = self._server, self._thread
        if server is None:
            return
        self._server = self._thread = None
        server.shutdown()
        thread.join()
        server.server_close()
        with self._lock:
            self._closing = True
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + STOP_GRACE
        while time.monotonic() < deadline:
            with self._lock:
                threads = list(self._threads)
            if not threads:
                return
            threads[0].join(max(0.0, deadline - time.monotonic()))

    # One client, on its own thread.

    def _serve(self, client):
        with self._lock:
            if self._closing:
                return
            self._threads.add(threading.current_thread())
            self._sockets.add(client)
        try:
            client.settimeout(IO_TIMEOUT)
            head, rest = _read_head(client)
            record = self._record(head)
            try:
                upstream = self._open(record)
            except _Refused as refused:
                record["status"] = refused.status
                client.sendall(f"HTTP/1.1 {refused.status} {refused.reason}\r\n"
                               f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode("ascii"))
                return
            with upstream:
                if not self._hold(upstream):
                    return
                record["status"] = 200
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                client.settimeout(None)
                upstream.settimeout(None)
                _pipe(client, upstream)
        finally:
            with self._lock:
                self._sockets.discard(client)
                self._threads.discard(threading.current_thread())

    def _record(self, head):
        lines = head.decode("latin-1").split("\r\n")
        pairs = [line.split(":", 1) for line in lines[1:] if ":" in line]
        parts = lines[0].split(" ")
        record = {"line": lines[0], "target": parts[1] if len(parts) == 3 else "",
                  "method": parts[0] if len(parts) == 3 else "",
                  "headers": Headers((name.strip(), value.strip()) for name, value in pairs), "status": None}
        with self._seen:
            self.requests.append(record)
            self._seen.notify_all()
        return record

    def _open(self, record):
        if record["method"] != "CONNECT":
            raise _Refused(405, "Method Not Allowed")
        host, _, port = record["target"].rpartition(":")
        host = host.strip("[]")
        address = self.hosts.get(host.lower())
        if address is None or not port.isdigit():
            raise _Refused(502, "Bad Gateway")
        try:
            return socket.create_connection((address, int(port)), timeout=IO_TIMEOUT)
        except OSError as error:
            raise _Refused(502, "Bad Gateway") from error

    def _hold(self, sock):
        with self._lock:
            if self._closing:
                return False
            self._sockets.add(sock)
            return True


def _read_head(client):
    """(request line and headers, bytes read after them)."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            raise OSError("request head too long")
        chunk = client.recv(4096)
        if not chunk:
            raise OSError("client went away before the request ended")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def _pipe(first, second):
    """Copies both ways until both directions have ended (or a side fails)."""
    peers = {first: second, second: first}
    with selectors.DefaultSelector() as selector:
        for sock in peers:
            selector.register(sock, selectors.EVENT_READ)
        open_reads = 2
        while open_reads:
            for key, _ in selector.select():
                source = key.fileobj
                try:
                    data = source.recv(CHUNK)
                except OSError:
                    return
                target = peers[source]
                if not data:
                    selector.unregister(source)
                    open_reads -= 1
                    try:
                        target.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                try:
                    target.sendall(data)
                except OSError:
                    return
