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
import threading

from loopback import LoopbackServer, parse_head, read_head

IO_TIMEOUT = 30          # seconds for the upstream connect
CHUNK = 64 * 1024


class _Refused(Exception):
    def __init__(self, status, reason):
        super().__init__(f"{status} {reason}")
        self.status = status
        self.reason = reason


class _Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.proxy._serve(self.server, self.request)


class _Server(LoopbackServer):
    thread_name = "connect-proxy-conn"

    def __init__(self, proxy):
        self.proxy = proxy
        super().__init__(_Tunnel, proxy.errors)


class ConnectProxy:
    """The proxy. .hosts: name -> address; .requests: one dict per CONNECT request; .errors: faults of
    the proxy itself."""

    def __init__(self, hosts):
        self.hosts = dict(hosts)
        self.requests = []
        self.errors = []
        self._seen = threading.Condition()
        self._server = None

    def start(self):
        self._server = _Server(self).start("connect-proxy")
        return self

    @property
    def port(self):
        return self._server.port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def wait_requests(self, count, timeout=30):
        with self._seen:
            return self._seen.wait_for(lambda: len(self.requests) >= count, timeout)

    def stop(self):
        server, self._server = self._server, None
        if server is not None:
            server.stop()

    # One client, on its own thread (the server holds the client's socket, to cut it at stop()).

    def _serve(self, server, client):
        head, rest = read_head(client)
        record = self._record(head)
        try:
            upstream = self._open(record)
        except _Refused as refused:
            record["status"] = refused.status
            client.sendall(f"HTTP/1.1 {refused.status} {refused.reason}\r\n"
                           f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode("ascii"))
            return
        with upstream:
            if not server.hold(upstream):
                return
            try:
                record["status"] = 200
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                client.settimeout(None)
                upstream.settimeout(None)
                _pipe(client, upstream)
            finally:
                server.release(upstream)

    def _record(self, head):
        line, parts, headers = parse_head(head)
        record = {"line": line, "target": parts[1] if parts else "", "method": parts[0] if parts else "",
                  "headers": headers, "status": None}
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
